/*
 * Follows an update from the server setting to the user's log: the signaling address becomes a
 * feed address, the feed's XML becomes items, and the newest item is compared with the running
 * version. The plain functions are tested with tables, while the checker and the updater read
 * feeds from a server process over http or https. Recorder turns the listener's calls into ordered
 * strings, so one comparison covers both content and order. Where a check is awaited, the spy is
 * made before the check starts and the event loop runs until checkFinished. Cases that set server
 * variables change the whole process and unset them at their end.
 */
#include "core/log.h"
#include "desktop/appcast.h"
#include "desktop/update_checker.h"
#include "desktop/updater.h"

#include "support/futures.h"
#include "support/server_process.h"
#include "support/stderr_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane;
using corvane::test::ServerProcess;
using corvane::test::StderrCapture;

namespace {

// What the checker told its listener, in order.
struct Recorder : UpdateListener {
    // The prefix of each entry tells the kind of call, so a test can match a failure without
    // knowing its full text.
    QStringList events;
    void updateCheckFailed(const QString& message) override { events << QStringLiteral("error: ") + message; }
    void updateCheckStarted() override { events << QStringLiteral("checking"); }
    void updateAvailable(const AppcastItem& item) override {
        // Uses the version meant for display, so the release 2.10.0 is recorded as 2.10.
        events << QStringLiteral("available: ") + item.displayVersion;
    }
    void noUpdateAvailable() override { events << QStringLiteral("none"); }
};

// Four items: releases 1.4, 2.10 (the newest, in the attribute form), 2.9.3 and notes without
// a version.
QByteArray feedWithThreeReleases() {
    QFile file(corvane::test::sourceDir() + QStringLiteral("/fixtures/appcast-three-releases.xml"));
    // The checking macros return without a value by default, which a function returning bytes
    // cannot do, so a missing fixture ends the whole run.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(file.fileName()));
    return file.readAll();
}

} // namespace

class TestUpdater : public QObject {
    Q_OBJECT
private slots:
    // Only wss becomes https, and any other scheme becomes http. Host, port, query and fragment
    // are kept, and the path is replaced by that of the feed.
    void feedUrl_data() {
        QTest::addColumn<QString>("signaling");
        QTest::addColumn<QString>("feed");
        QTest::newRow("wss on the default port") << "wss://signal.corvane.app"
                                                 << "https://signal.corvane.app/updates/appcast-linux.xml";
        QTest::newRow("ws keeps its port") << "ws://127.0.0.1:8443"
                                           << "http://127.0.0.1:8443/updates/appcast-linux.xml";
        // The /socket path is dropped, while ?x=1#top moves behind the new path.
        QTest::newRow("wss keeps port, query and fragment")
            << "wss://signal.example.org:9443/socket?x=1#top"
            << "https://signal.example.org:9443/updates/appcast-linux.xml?x=1#top";
        QTest::newRow("another scheme becomes http") << "https://signal.example.org"
                                                     << "http://signal.example.org/updates/appcast-linux.xml";
        // The scheme is matched without regard to case, and the host comes out in lower case.
        QTest::newRow("upper-case scheme") << "WSS://Signal.Example.org"
                                           << "https://signal.example.org/updates/appcast-linux.xml";
    }
    void feedUrl() {
        QFETCH(QString, signaling);
        QFETCH(QString, feed);
        // Compares plain text, so a difference that two equal URLs could hide still fails.
        QCOMPARE(updateFeedUrl(signaling), feed);
    }

    void feedUrlFollowsTheServerSetting() {
        qputenv("CORVANE_SERVER_URL", "wss://10.1.2.3:7000");
        // Without an argument the address comes from the environment at the time of the call, port
        // included.
        QCOMPARE(AppUpdater::updateFeedUrl(),
                 QStringLiteral("https://10.1.2.3:7000/updates/appcast-linux.xml"));
        qunsetenv("CORVANE_SERVER_URL");
    }

    void versionsCompare_data() {
        QTest::addColumn<QString>("older");
        QTest::addColumn<QString>("newer");
        // Compared as text, 1.10 would come first because 1 sorts before 9; as numbers, 10 is
        // above 9.
        QTest::newRow("numbers, not text") << "1.9"
                                           << "1.10";
        QTest::newRow("a further number") << "1.2"
                                          << "1.2.1";
        // Letters after a number mark a version that comes before the plain one, so 1.2b1 is below
        // 1.2, although 1.2.1 is above it.
        QTest::newRow("pre-release") << "1.2b1"
                                     << "1.2";
        QTest::newRow("beta before rc") << "2.0b3"
                                        << "2.0rc1";
        // Both numbers are too large for a 64-bit integer, so converting them would overflow; they
        // have to be compared in another way.
        QTest::newRow("long build numbers") << "99999999999999999999"
                                            << "100000000000000000000";
    }
    void versionsCompare() {
        QFETCH(QString, older);
        QFETCH(QString, newer);
        // Both directions are checked, so a comparison that ignores the order of its arguments
        // fails. The results are exactly -1, 1 and 0, not just a sign.
        QCOMPARE(compareVersions(older, newer), -1);
        QCOMPARE(compareVersions(newer, older), 1);
        QCOMPARE(compareVersions(newer, newer), 0);
    }

    void newestOfferedReleaseIsFound() {
        const QList<AppcastItem> items = parseAppcast(feedWithThreeReleases());
        QCOMPARE(items.size(), 3); // the item without any version offers nothing
        const auto newest = newestItem(items);
        // There may be no newest item, so this must hold before the lines below read from it.
        QVERIFY(newest);
        // The full version is used for comparing and the shorter one for showing. 2.10.0 wins over
        // 2.9.3 because 10 is greater than 9.
        QCOMPARE(newest->version, QStringLiteral("2.10.0"));
        QCOMPARE(newest->displayVersion, QStringLiteral("2.10"));
        QCOMPARE(newest->downloadUrl, QUrl(QStringLiteral("https://example.invalid/corvane-2.10.tar.gz")));
        // The first item is 1.4, so simply taking the first one would not find the newest.
        QCOMPARE(items[0].displayVersion, QStringLiteral("1.4"));
    }

    void unreadableFeedsAreErrors_data() {
        QTest::addColumn<QByteArray>("xml");
        QTest::newRow("not xml") << QByteArray("<html><body>Not Found");
        // The item is still open when the channel closes, so the nesting is broken.
        QTest::newRow("unclosed item") << QByteArray("<rss><channel><item><title>x</title></channel></rss>");
        // The sparkle prefix is used without an xmlns declaration, which a namespace-aware parser
        // rejects.
        QTest::newRow("undeclared namespace")
            << QByteArray("<rss><channel><item><sparkle:version>2</sparkle:version></item></channel></rss>");
        // Well-formed XML with the wrong root: it has to be an error, not a feed without releases.
        QTest::newRow("not rss") << QByteArray("<feed><entry/></feed>");
        QTest::newRow("rss without channel") << QByteArray("<rss version=\"2.0\"/>");
        QTest::newRow("empty") << QByteArray();
    }
    void unreadableFeedsAreErrors() {
        QFETCH(QByteArray, xml);
        try {
            parseAppcast(xml);
            // Reached only if parsing returned normally. An exception of another type is not
            // caught below and fails the case as well.
            QFAIL("no error for an unreadable feed");
        } catch (const UpdateError& error) {
            QVERIFY(error.message().startsWith(QStringLiteral("feed non valido")));
        }
    }

    // The real server hands out the files of its updates folder; the checker reads them.
    void checkerReadsTheServersFeeds() {
        // Declared before the server, so the folder is removed only after the server object is
        // gone.
        QTemporaryDir updates;
        writeFile(updates.filePath(QStringLiteral("appcast-linux.xml")), feedWithThreeReleases());
        writeFile(updates.filePath(QStringLiteral("broken.xml")), "<rss><channel><item>");
        ServerProcess server({false, QJsonObject{{QStringLiteral("updatesDir"), updates.path()}}, {}});
        QVERIFY(server.start());
        const QString base = QStringLiteral("http://127.0.0.1:%1/updates/").arg(server.port());

        // 0.1.0 is older than 2.10.0, so the release is offered; the same feed read by 2.10.0
        // itself offers nothing.
        QCOMPARE(check(base + QStringLiteral("appcast-linux.xml"), QStringLiteral("0.1.0")),
                 (QStringList{"checking", "available: 2.10"}));
        QCOMPARE(check(base + QStringLiteral("appcast-linux.xml"), QStringLiteral("2.10.0")),
                 (QStringList{"checking", "none"}));

        const QStringList missing =
            check(base + QStringLiteral("appcast-macos.xml"), QStringLiteral("0.1.0"));
        QCOMPARE(missing.size(), 2);
        QVERIFY2(missing[1].startsWith(QStringLiteral("error: impossibile leggere il feed")),
                 qPrintable(missing[1]));
        QVERIFY2(missing[1].contains(QStringLiteral("Not Found")), qPrintable(missing[1]));

        // The broken file is delivered without trouble, so the message has to blame the feed's
        // content and not the reading.
        const QStringList broken = check(base + QStringLiteral("broken.xml"), QStringLiteral("0.1.0"));
        QCOMPARE(broken.size(), 2);
        QVERIFY2(broken[1].startsWith(QStringLiteral("error: feed non valido")), qPrintable(broken[1]));
    }

    // Over https the development server's own authority is trusted through CORVANE_SERVER_CA,
    // and only through it: without it the certificate is refused.
    void httpsTrustsOnlyTheConfiguredAuthority() {
        QTemporaryDir updates;
        writeFile(updates.filePath(QStringLiteral("appcast-linux.xml")), feedWithThreeReleases());
        ServerProcess server({true, QJsonObject{{QStringLiteral("updatesDir"), updates.path()}}, {}});
        QVERIFY(server.start());
        QVERIFY(!server.caFile().isEmpty());
        const QString feed =
            QStringLiteral("https://127.0.0.1:%1/updates/appcast-linux.xml").arg(server.port());

        // Cleared first, so a value from outside the test cannot make the first check succeed.
        qunsetenv("CORVANE_SERVER_CA");
        const QStringList untrusted = check(feed, QStringLiteral("0.1.0"));
        // The check starts and then fails, which gives two events and no offer.
        QCOMPARE(untrusted.size(), 2);
        QVERIFY2(untrusted[1].startsWith(QStringLiteral("error: ")), qPrintable(untrusted[1]));

        // The second check uses a new checker, made after the variable is set.
        qputenv("CORVANE_SERVER_CA", server.caFile().toUtf8());
        QCOMPARE(check(feed, QStringLiteral("0.1.0")), (QStringList{"checking", "available: 2.10"}));
        qunsetenv("CORVANE_SERVER_CA");
    }

    void checksAgainAfterTheInterval() {
        QTemporaryDir updates;
        writeFile(updates.filePath(QStringLiteral("appcast-linux.xml")), feedWithThreeReleases());
        ServerProcess server({false, QJsonObject{{QStringLiteral("updatesDir"), updates.path()}}, {}});
        QVERIFY(server.start());

        // 3.0 is above the newest release in the feed, so each check ends with none and the events
        // repeat in pairs.
        UpdateChecker checker(QStringLiteral("3.0"));
        QCOMPARE(checker.checkInterval(), std::chrono::milliseconds(std::chrono::hours(24)));
        Recorder recorder;
        checker.setListener(&recorder);
        // Set before the feed address, because setting the address starts the first check.
        checker.setCheckInterval(std::chrono::milliseconds(300));
        QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
        checker.setFeedUrl(
            QUrl(QStringLiteral("http://127.0.0.1:%1/updates/appcast-linux.xml").arg(server.port())));
        // The first check comes from setting the address, so at least two of the three must come
        // from the interval.
        QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 3, 10000);
        // More checks may have run by now, so only the first two pairs are compared. Their order
        // also shows that one check ends before the next begins.
        QCOMPARE(recorder.events.mid(0, 4), (QStringList{"checking", "none", "checking", "none"}));
    }

    void invalidFeedUrlIsRefused_data() {
        QTest::addColumn<QString>("url");
        // With a single slash the URL has a path but no host.
        QTest::newRow("no host") << "https:/updates/appcast-linux.xml";
        QTest::newRow("ftp") << "ftp://127.0.0.1/updates/appcast-linux.xml";
        QTest::newRow("empty") << "";
    }
    void invalidFeedUrlIsRefused() {
        QFETCH(QString, url);
        UpdateChecker checker(QStringLiteral("1.0"));
        QFuture<void> taken = checker.setFeedUrl(QUrl(url));
        // The refusal is there as soon as the call returns, without any network traffic. The error
        // is kept in the future and thrown when it is waited for.
        QVERIFY(taken.isFinished());
        QVERIFY_THROWS_EXCEPTION(UpdateError, taken.waitForFinished());
    }

    // The updater's whole output is its log lines.
    void updaterLogsWhatTheCheckerReports() {
        QTemporaryDir updates;
        writeFile(updates.filePath(QStringLiteral("appcast-linux.xml")), feedWithThreeReleases());
        ServerProcess server({false, QJsonObject{{QStringLiteral("updatesDir"), updates.path()}}, {}});
        QVERIFY(server.start());
        // The updater takes no address of its own here; it derives the feed from the exported
        // server setting.
        server.exportToEnvironment();

        StderrCapture capture;
        AppUpdater updater;
        QSignalSpy finished(&updater.checker(), &UpdateChecker::checkFinished);
        QFuture<void> started = updater.start();
        QVERIFY(test::settle(started));
        // A future that holds an exception also counts as canceled, so this covers a failed start
        // too.
        QVERIFY(!started.isCanceled());
        QTRY_COMPARE(finished.size(), 1);
        // The line break in the expected text shows that the line ends right after the version.
        QVERIFY2(capture.text().contains(QStringLiteral("Corvane: aggiornamento 2.10\n")),
                 qPrintable(capture.text()));

        // The server keeps running without the file, so the next check gets an answer, but not a
        // feed.
        QFile::remove(updates.filePath(QStringLiteral("appcast-linux.xml")));
        updater.checker().checkForUpdates();
        QTRY_COMPARE(finished.size(), 2);
        QVERIFY2(capture.text().contains(
                     QStringLiteral("Corvane: errore aggiornamento: impossibile leggere il feed")),
                 qPrintable(capture.text()));
        qunsetenv("CORVANE_SERVER_URL");
    }

    void updaterStartNeverFails() {
        // A scheme without a host cannot give a usable feed address, so start runs into the
        // refusal tested above.
        qputenv("CORVANE_SERVER_URL", "wss://");
        StderrCapture capture;
        AppUpdater updater;
        QFuture<void> started = updater.start();
        QVERIFY(test::settle(started));
        started.waitForFinished(); // would throw if the failure escaped
        // This text differs from that of a failed check: here the updates could not be set up at
        // all.
        QVERIFY2(capture.text().contains(QStringLiteral("Corvane: aggiornamenti non disponibili: ")),
                 qPrintable(capture.text()));
        qunsetenv("CORVANE_SERVER_URL");
    }

private:
    // The local QFile closes at the end of the function, so the content is on disk before the
    // server is asked for it.
    static void writeFile(const QString& path, const QByteArray& content) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // One check of `feed` by a checker that runs `current`; what its listener heard.
    static QStringList check(const QString& feed, const QString& current) {
        UpdateChecker checker(current);
        Recorder recorder;
        checker.setListener(&recorder);
        QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
        QFuture<void> taken = checker.setFeedUrl(QUrl(feed));
        taken.waitForFinished();
        // The future tells only that the address was taken; the answer comes later through the
        // event loop. A timeout gives a list of one entry, which fails the callers' comparisons
        // with a readable text.
        if (!finished.wait(15000))
            return {QStringLiteral("no answer")};
        return recorder.events;
    }
};

// Needs no display, but still provides the application object and event loop that network requests
// and timers depend on.
QTEST_GUILESS_MAIN(TestUpdater)
#include "test_updater.moc"
