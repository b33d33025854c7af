// The updater carries a newer version from the real server's feed to the user: shown with its
// notes, downloaded with progress, its length and Ed25519 signature checked, and installed through
// the system's installer (whose command is recorded here, not run). The packages are real .deb
// files signed and published by scripts/publish-update with a key pair the test makes.
#include "core/build_settings.h"
#include "desktop/updater.h"

#include "support/stderr_capture.h"
#include "support/test_env.h"
#include "support/update_release.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane;
using corvane::test::readFileBytes;
using corvane::test::UpdateRelease;
using corvane::test::writeFileBytes;
using Phase = UpdateStatus::Phase;

namespace {

// The expected file names and versions below spell 99.0 out again, so a new value here must be
// repeated there.
const QString newer = QStringLiteral("99.0");

// The updater as the program makes it, with the test's key, a download folder of the test's and
// the installer recorded instead of run.
struct Updater {
    AppUpdater updater;
    QList<QStringList> commands;
    // Phases in order of change; the status before the first change is not in it.
    QList<Phase> phases;
    // The largest count in any status, so the download's total is kept even if a later status
    // carries a smaller one.
    qint64 maxReceived = 0;
    // Declared last and so destroyed first, before the lists its callback writes to.
    Subscription watch;

    // Two callbacks capture this, so an Updater has to stay where it was built. The key is set
    // here, before start, and a case may still replace it afterwards.
    Updater(const UpdateRelease& release, bool fromPackage) {
        updater.setPublicKey(release.publicKey());
        updater.setDownloadFolder(release.downloadsDir());
        updater.isInstalledFromPackage = [fromPackage] { return fromPackage; };
        // The finished future stands for an installer that succeeded, so the updater goes on to
        // its installed phase without asking for a password.
        updater.runInstaller = [this](const QStringList& command) {
            commands << command;
            return QtFuture::makeReadyFuture();
        };
        watch = updater.status.listen([this](const UpdateStatus& status) {
            // Progress reports repeat the same phase, so only a change is added: downloading,
            // downloading, installing gives two entries. A phase that comes back later is added
            // again.
            if (phases.isEmpty() || phases.last() != status.phase)
                phases << status.phase;
            maxReceived = std::max(maxReceived, status.received);
        });
    }

    // Starts and waits for the first check to be over.
    bool startAndCheck() {
        // The spy's wait counts only signals that arrive while it runs. Waiting for the start
        // future runs no event loop, so the network answer is still to come when wait begins.
        // False means no check ended within 15 seconds.
        QSignalSpy finished(&updater.checker(), &UpdateChecker::checkFinished);
        updater.start().waitForFinished();
        return finished.wait(15000);
    }
    // Checks with the same updater, so what it remembers about a postponed version still applies.
    bool checkAgain() {
        QSignalSpy finished(&updater.checker(), &UpdateChecker::checkFinished);
        updater.checker().checkForUpdates();
        return finished.wait(15000);
    }
};

} // namespace

class TestUpdateInstall : public QObject {
    Q_OBJECT
private slots:
    // One release for every case (signing is slow to start under load): 1.0 and 99.0 published;
    // each case starts from these files and may damage them.
    void initTestCase() {
        // A failure in this slot stops the run before any case.
        QVERIFY(release.start());
        QVERIFY(release.publish(QStringLiteral("1.0")));
        QVERIFY(release.publish(newer));
        // The copies are taken after both releases are published, so the restored feed offers 99.0
        // too.
        m_feed = readFileBytes(release.feed());
        m_package = readFileBytes(release.packagePath(newer));
    }

    // Runs before each case and also before each data row, so damage done by one row never reaches
    // the next.
    void init() {
        // The automatic check setting outlives an updater, so without a new profile one case's
        // choice would decide whether the next one checks at start.
        test::freshProfile(QStringLiteral("update-install"));
        QVERIFY(writeFileBytes(release.feed(), m_feed));
        QVERIFY(writeFileBytes(release.packagePath(newer), m_package));
        // Files left by an earlier case would otherwise show up in the downloaded list.
        QDir(release.downloadsDir()).removeRecursively();
    }

    void newerVersionIsShownDownloadedVerifiedAndInstalled() {
        Updater u(release, true);
        QVERIFY(u.startAndCheck());

        const UpdateStatus offered = u.updater.status();
        QCOMPARE(offered.phase, Phase::available);
        QCOMPARE(offered.item.version, newer);
        QCOMPARE(offered.item.releaseNotes, UpdateRelease::notes);
        QCOMPARE(offered.item.downloadUrl,
                 QUrl(QStringLiteral("http://127.0.0.1:%1/updates/corvane_99.0_amd64.deb")
                          .arg(release.server().port())));

        // The work goes on in the event loop, which the waiting macro keeps running while it polls
        // the phase.
        u.updater.install();
        QTRY_COMPARE_WITH_TIMEOUT(u.updater.status().phase, Phase::installed, 20000);
        // Comparing the whole list also rules out a failure or a second offer along the way.
        QCOMPARE(u.phases,
                 (QList<Phase>{Phase::available, Phase::downloading, Phase::installing, Phase::installed}));
        // The last progress report has to reach the full size of the file, not stop at an earlier
        // chunk.
        QCOMPARE(u.maxReceived, QFileInfo(release.packagePath(newer)).size());

        // The saved name is built from the version and lacks the _amd64 of the published name.
        const QString file = release.downloadsDir() + QStringLiteral("/corvane_99.0.deb");
        QCOMPARE(u.updater.status().file, file);
        QCOMPARE(readFileBytes(file), readFileBytes(release.packagePath(newer)));
        // The command is a list of separate arguments, so no shell splits the path. With -y
        // apt-get does not stop for a confirmation.
        QCOMPARE(u.commands, (QList<QStringList>{{"pkexec", "/usr/bin/apt-get", "install", "-y", file}}));
        QVERIFY(u.updater.status().message.contains(QStringLiteral("Riavvia")));
        // Exactly one file may remain, so a leftover partial download would fail here.
        QCOMPARE(release.downloaded(), QStringList{QStringLiteral("corvane_99.0.deb")});

        bool restarted = false;
        // Replaced before restart is called, so the test process itself is not restarted.
        u.updater.restartProgram = [&restarted] { restarted = true; };
        u.updater.restart();
        QVERIFY(restarted);
    }

    // A developer's build keeps the verified file and says where it is; nothing is installed.
    void developerBuildOnlyDownloads() {
        Updater u(release, false);
        QVERIFY(u.startAndCheck());
        QCOMPARE(u.updater.status().phase, Phase::available);
        u.updater.install();
        // Here downloaded is the final phase, where a packaged program would go on to installing.
        QTRY_COMPARE_WITH_TIMEOUT(u.updater.status().phase, Phase::downloaded, 20000);
        const QString file = release.downloadsDir() + QStringLiteral("/corvane_99.0.deb");
        QCOMPARE(readFileBytes(file), readFileBytes(release.packagePath(newer)));
        QVERIFY2(u.updater.status().message.contains(file), qPrintable(u.updater.status().message));
        QVERIFY(u.commands.isEmpty());
        u.updater.restart(); // nothing was installed: nothing to restart into
    }

    // Whatever is wrong with the file, it is deleted, the reason is shown and nothing installed.
    void badPackagesAreRefusedAndDeleted_data() {
        // The first column picks the damage, the second is a piece of the message the user must
        // see. Changed bytes and a foreign key share one text, because both end in a signature
        // that does not match.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");
        QTest::newRow("tampered") << "tamper"
                                  << "firma dell'aggiornamento non corrisponde";
        QTest::newRow("signed by another key") << "other key"
                                               << "firma dell'aggiornamento non corrisponde";
        QTest::newRow("feed promises more bytes") << "longer"
                                                  << "dimensione diversa";
        // One byte too many is noticed as exceeding the promise, while a file that ends early is
        // reported as a different size.
        QTest::newRow("feed promises fewer bytes") << "shorter"
                                                   << "supera la dimensione attesa";
        QTest::newRow("no signature") << "unsigned"
                                      << "non ha una firma valida";
        QTest::newRow("no key built in") << "no key"
                                         << "non ha una chiave valida";
    }
    void badPackagesAreRefusedAndDeleted() {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        const QString package = release.packagePath(newer);
        const qint64 length = QFileInfo(package).size();
        QByteArray feed = readFileBytes(release.feed());
        if (damage == u"tamper") {
            QByteArray bytes = readFileBytes(package);
            // Flipping one bit, such as 0x41 to 0x40, keeps the length, so the size check passes
            // and the signature check has to catch it.
            bytes[bytes.size() - 100] = char(bytes[bytes.size() - 100] ^ 0x01);
            QVERIFY(writeFileBytes(package, bytes));
        } else if (damage == u"longer" || damage == u"shorter") {
            // For a package of 1000 bytes the feed promises 1001 or 999; the package itself is
            // untouched.
            const qint64 promised = damage == u"longer" ? length + 1 : length - 1;
            feed.replace(QStringLiteral("length=\"%1\"").arg(length).toUtf8(),
                         QStringLiteral("length=\"%1\"").arg(promised).toUtf8());
        } else if (damage == u"unsigned") {
            // The attribute goes together with its leading space, so the feed stays well-formed
            // XML and the version is still offered.
            feed = QString::fromUtf8(feed)
                       .remove(QRegularExpression(QStringLiteral(" sparkle:edSignature=\"[^\"]*\"")))
                       .toUtf8();
        }
        QVERIFY(writeFileBytes(release.feed(), feed));
        Updater u(release, true);
        // The constructor has already set the right key, so the replacement has to come after it.
        if (damage == u"other key") {
            u.updater.setPublicKey(UpdateRelease::otherPublicKey());
        } else if (damage == u"no key") {
            u.updater.setPublicKey(QString());
        }
        QVERIFY(u.startAndCheck());
        // The check only reads the feed; key, signature and size matter once the download is asked
        // for.
        QCOMPARE(u.updater.status().phase, Phase::available);

        // Created before install so that the log line of the first failure falls inside it.
        test::StderrCapture capture;
        u.updater.install();
        QTRY_COMPARE_WITH_TIMEOUT(u.updater.status().phase, Phase::failed, 20000);
        const QString message = u.updater.status().message;
        QVERIFY2(message.contains(reason), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("eliminato")), qPrintable(message));
        QVERIFY(u.commands.isEmpty());
        // The message claims the file was deleted; the empty folder proves it.
        QCOMPARE(release.downloaded(), QStringList());
        QVERIFY2(capture.text().contains(QStringLiteral("Corvane: aggiornamento 99.0 non installato: ")),
                 qPrintable(capture.text()));

        // The offer stays: trying again repeats the check.
        u.updater.install();
        // The phase was already failed, so this wait has meaning only because install leaves that
        // phase before it returns.
        QTRY_COMPARE_WITH_TIMEOUT(u.updater.status().phase, Phase::failed, 20000);
        // Each attempt adds downloading once, however many progress reports it sends.
        QVERIFY(u.phases.count(Phase::downloading) == 2);
    }

    void nothingNewShowsNothing_data() {
        QTest::addColumn<QString>("offered");
        QTest::newRow("equal") << QString::fromUtf8(build::version);
        QTest::newRow("older") << QStringLiteral("0.0.9");
    }
    void nothingNewShowsNothing() {
        QFETCH(QString, offered);
        // One arg call fills both places: 0.0.9 gives the version 0.0.9 and the file
        // corvane_0.0.9.deb. That file need not exist, since nothing is downloaded.
        const QString feed = QStringLiteral(
            "<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
            "<sparkle:version>%1</sparkle:version><enclosure url=\"corvane_%1.deb\" length=\"10\"/>"
            "</item></channel></rss>");
        QVERIFY(writeFileBytes(release.feed(), feed.arg(offered).toUtf8()));
        Updater u(release, true);
        QVERIFY(u.startAndCheck());
        QCOMPARE(u.updater.status().phase, Phase::none);
        // An offer that appeared and was withdrawn would leave entries here, even though the final
        // phase is none.
        QVERIFY(u.phases.isEmpty());
    }

    void unreadableFeedShowsNothingAndIsLogged() {
        QByteArray feed = readFileBytes(release.feed());
        // Half a feed leaves elements open. The server still delivers it normally, so the error
        // comes from parsing and not from reading.
        QVERIFY(writeFileBytes(release.feed(), feed.left(feed.size() / 2)));
        test::StderrCapture capture;
        Updater u(release, true);
        QVERIFY(u.startAndCheck());
        QCOMPARE(u.updater.status().phase, Phase::none);
        QVERIFY2(capture.text().contains(QStringLiteral("Corvane: errore aggiornamento: feed non valido")),
                 qPrintable(capture.text()));
    }

    // "Più tardi" hides that version for the rest of the run; the next start offers it again,
    // and a still newer one is offered at once.
    void laterHidesTheVersionUntilTheNextStart() {
        {
            Updater u(release, true);
            QVERIFY(u.startAndCheck());
            QCOMPARE(u.updater.status().phase, Phase::available);
            u.updater.later();
            QCOMPARE(u.updater.status().phase, Phase::none);
            // The same feed is read again, and the postponed version must not come back.
            QVERIFY(u.checkAgain());
            QCOMPARE(u.updater.status().phase, Phase::none);

            // Only the feed is changed to 99.1; no such package is needed, because the case stops
            // at the offer.
            QVERIFY(writeFileBytes(
                release.feed(), QString::fromUtf8(m_feed).replace(newer, QStringLiteral("99.1")).toUtf8()));
            QVERIFY(u.checkAgain());
            QCOMPARE(u.updater.status().phase, Phase::available);
            QCOMPARE(u.updater.status().item.version, QStringLiteral("99.1"));
        }
        Updater next(release, true);
        QVERIFY(next.startAndCheck());
        QCOMPARE(next.updater.status().phase, Phase::available);
    }

    // With automatic checks off nothing is read at start; switched on, the check runs at once.
    void automaticCheckCanBeSwitchedOff() {
        {
            // The inner scope destroys this updater first, so the next one can know the choice
            // only from the stored setting.
            Updater u(release, true);
            QVERIFY(u.updater.automaticChecks());
            u.updater.setAutomaticChecks(false);
        }
        Updater u(release, true);
        QVERIFY(!u.updater.automaticChecks());
        QVERIFY(!u.updater.checker().automaticChecks());
        QSignalSpy finished(&u.updater.checker(), &UpdateChecker::checkFinished);
        u.updater.start().waitForFinished();
        // Only waiting can show that no check runs, so this line takes the full 1.5 seconds when
        // the case passes.
        QVERIFY(!finished.wait(1500));
        QCOMPARE(u.updater.status().phase, Phase::none);

        u.updater.setAutomaticChecks(true);
        // The same spy serves again, since wait looks only for a new signal.
        QVERIFY(finished.wait(15000));
        QCOMPARE(u.updater.status().phase, Phase::available);
    }

private:
    UpdateRelease release;
    // The published bytes, set once in initTestCase; cases change copies and files, never these.
    QByteArray m_feed;
    QByteArray m_package;
};

QTEST_GUILESS_MAIN(TestUpdateInstall)
#include "test_update_install.moc"
