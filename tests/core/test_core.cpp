/*
 * Checks the shared building blocks on their own: values that notify listeners, one-time
 * completion, calls over a named channel, stored settings and a few helpers for random text,
 * device name, desktop session and folders. Channel calls are answered later and not inside the
 * caller, so those tests settle a future before they read results. Tests that touch the disk work
 * in a temporary folder that is removed with its QTemporaryDir. The tests share no fields, but the
 * profile test leaves CORVANE_PROFILE set for the rest of the process.
 */
#include "core/crypto_utils.h"
#include "core/display_session.h"
#include "core/method_channel.h"
#include "core/observable.h"
#include "core/one_shot.h"
#include "core/platform.h"
#include "core/preferences.h"

#include "support/futures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sys/stat.h>

using namespace corvane;

namespace {

// Gives the permission bits of a path, or -1 when stat fails. No real mode is -1, so a missing
// file makes the comparison fail visibly.
int fileMode(const QString& path) {
    // The struct keyword is required, because stat is also the name of the function called next.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type and the special bits, leaving a value that compares directly
    // with 0600 or 0700.
    return int(st.st_mode & 0777);
}

} // namespace

class TestCore : public QObject {
    Q_OBJECT
private slots:
    void observableNotifiesOnlyOnChangeInOrder() {
        Observable<std::optional<QString>> id;
        QStringList seen;
        auto first = id.listen([&](const auto& v) { seen << QStringLiteral("a:") + v.value_or("none"); });
        auto second = id.listen([&](const auto& v) { seen << QStringLiteral("b:") + v.value_or("none"); });
        id.set(QStringLiteral("123"));
        id.set(QStringLiteral("123")); // equal: nobody is told
        id.set(std::nullopt);
        // Three calls to set give four entries: two for "123", none for the equal value, two for
        // nullopt. Within each change, listeners are told in the order they registered.
        QCOMPARE(seen, (QStringList{"a:123", "b:123", "a:none", "b:none"}));

        second.cancel();
        id.set(QStringLiteral("9"));
        QCOMPARE(seen.last(), QStringLiteral("a:9"));
        // One more entry, not two: the cancelled second listener heard nothing about "9".
        QCOMPARE(seen.size(), 5);
    }

    void listenerCancelledDuringEmitIsNotTold() {
        Observable<int> value;
        // Declared before the first listener, which captures it by reference, and filled only
        // afterwards, so that its listener comes second in the order.
        Subscription later;
        int laterCalls = 0;
        auto first = value.listen([&](int) { later.cancel(); });
        later = value.listen([&](int) { ++laterCalls; });
        // While this value is being delivered, the first listener cancels the second before its
        // turn. The emit therefore has to check each listener just before calling it.
        value.set(1);
        QCOMPARE(laterCalls, 0);
    }

    // A listener may destroy the object that owns the list (a page closing on "ended") while
    // more listeners follow: they are still told, with the value as it was set.
    void listenerDestroyingTheOwnerDuringEmit() {
        // Held by a pointer so that a listener can destroy it in the middle of set.
        auto owner = std::make_unique<Observable<QString>>();
        QStringList seen;
        auto first = owner->listen([&](const QString& text) {
            seen << text.left(3);
            owner.reset();
        });
        // Runs after the owner is gone and still reads the full text. Passing listeners a
        // reference to the stored member would leave this one with freed memory.
        auto second =
            owner->listen([&](const QString& text) { seen << text.left(3) + QString::number(text.size()); });
        // The text has 3 * 1000 characters, which is where the 3000 in the expected entry comes
        // from.
        owner->set(QStringLiteral("abc").repeated(1000));
        QVERIFY(!owner);
        QCOMPARE(seen, (QStringList{QStringLiteral("abc"), QStringLiteral("abc3000")}));
    }

    void subscriptionOutlivesObservable() {
        // Declared outside the inner block, so it is still alive when the observable has been
        // destroyed.
        Subscription sub;
        {
            Observable<int> value;
            sub = value.listen([](int) {});
        }
        sub.cancel(); // must not touch the destroyed observable
        QVERIFY(!sub.active());
    }

    void oneShotCompletesOnce() {
        OneShot done;
        int calls = 0;
        done.whenCompleted([&] { ++calls; });
        // complete reports whether this call was the one that completed it: true the first time,
        // false afterwards, without running the callbacks again.
        QVERIFY(done.complete());
        QVERIFY(!done.complete());
        QCOMPARE(calls, 1);
        done.whenCompleted([&] { ++calls; }); // already completed: runs at once
        QCOMPARE(calls, 2);
    }

    void methodChannelAnswersInCallOrder() {
        MethodMessenger messenger;
        MethodChannel channel(QStringLiteral("corvane/test"), &messenger);
        QStringList handled;
        // The handler covers the three possible outcomes: a value, an error with code and message,
        // and a method it does not know.
        channel.setMethodCallHandler([&](const QString& method, const QVariantMap& args) {
            handled << method;
            if (method == QLatin1String("echo"))
                return MethodResult::success(args.value("v"));
            if (method == QLatin1String("fail"))
                return MethodResult::error(QStringLiteral("code"), QStringLiteral("message"));
            return MethodResult::notImplemented();
        });
        auto a = channel.invokeMethod(QStringLiteral("echo"), {{"v", 1}});
        auto b = channel.invokeMethod(QStringLiteral("fail"));
        auto c = channel.invokeMethod(QStringLiteral("missing"));
        auto d = channel.invokeMethod(QStringLiteral("echo"), {{"v", 4}});
        QVERIFY(handled.isEmpty()); // never run inside the caller
        // Only the last call is settled. Because answers follow the order of the calls, the three
        // before it are finished by then too.
        QVERIFY(test::settle(d));
        QCOMPARE(handled, (QStringList{"echo", "fail", "missing", "echo"}));
        QCOMPARE(a.result().toInt(), 1);
        QCOMPARE(d.result().toInt(), 4);
        try {
            // waitForFinished rethrows the exception stored in the future. The QFAIL after it is
            // reached only if the error was lost.
            b.waitForFinished();
            QFAIL("expected an error");
        } catch (const MethodCallError& e) {
            QCOMPARE(e.code(), QStringLiteral("code"));
            QCOMPARE(e.message(), QStringLiteral("message"));
        }
        // An unknown method has an exception type of its own, so a caller can tell it from a
        // method that ran and failed.
        QVERIFY_THROWS_EXCEPTION(MethodNotImplemented, c.waitForFinished());
    }

    void unknownChannelIsNotImplemented() {
        MethodMessenger messenger;
        // The channel is a temporary that is gone after this statement, yet its call must still be
        // answered. With no handler under this name, the answer is the same as for an unknown
        // method.
        auto f = MethodChannel(QStringLiteral("nobody"), &messenger).invokeMethod(QStringLiteral("x"));
        QVERIFY(test::settle(f));
        QVERIFY_THROWS_EXCEPTION(MethodNotImplemented, f.waitForFinished());
    }

    void preferencesPersistOwnerOnly() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.ini"));
        {
            // The block ends the life of the first object before the file is examined, so the
            // second one has to read everything from disk.
            Preferences prefs(path);
            prefs.setString(QStringLiteral("device_key"), QStringLiteral("abc/+="));
            prefs.setBool(QStringLiteral("autostart_asked"), true);
            prefs.setString(QStringLiteral("server_url"), QStringLiteral("wss://old"));
            prefs.remove(QStringLiteral("server_url"));
        }
        // Read and write for the owner, nothing for group and others, since the file also holds a
        // key.
        QCOMPARE(fileMode(path), 0600);
        Preferences again(path);
        QCOMPARE(again.getString(QStringLiteral("device_key")),
                 std::optional<QString>(QStringLiteral("abc/+=")));
        QCOMPARE(again.getBool(QStringLiteral("autostart_asked")), std::optional<bool>(true));
        // A removed key reads like one that was never set: empty, not an empty string.
        QCOMPARE(again.getString(QStringLiteral("server_url")), std::nullopt);
        QCOMPARE(again.getBool(QStringLiteral("missing")), std::nullopt);
    }

    void profileFolderComesFromEnvironment() {
        QTemporaryDir dir;
        // Has to be set before open, which takes the folder from it. The folder does not exist yet
        // and must be created with access for the owner only.
        qputenv("CORVANE_PROFILE", dir.filePath(QStringLiteral("p")).toUtf8());
        auto prefs = Preferences::open();
        QVERIFY(prefs->filePath().startsWith(dir.filePath(QStringLiteral("p"))));
        QCOMPARE(fileMode(dir.filePath(QStringLiteral("p"))), 0700);
    }

    void randomBase64HasTheRightLength() {
        const QString a = randomBase64(32);
        // Base64 writes 4 characters for every 3 bytes begun: 32 bytes need 11 groups, so 44
        // characters, and 16 bytes need 6 groups, so 24.
        QCOMPARE(a.size(), 44);
        QCOMPARE(QByteArray::fromBase64(a.toLatin1()).size(), 32);
        QCOMPARE(randomBase64(16).size(), 24);
        QVERIFY(randomBase64(32) != a);
    }

    // Quotes around the value are removed and other lines skipped. An empty value or a missing
    // file falls back to the machine's host name.
    void deviceNamePrefersPrettyHostName_data() {
        QTest::addColumn<QString>("machineInfo");
        QTest::addColumn<QString>("expected");
        QTest::newRow("pretty quoted") << "PRETTY_HOSTNAME=\"Ufficio di Anna\"\n"
                                       << "Ufficio di Anna";
        QTest::newRow("pretty bare") << "CHASSIS=laptop\nPRETTY_HOSTNAME=Banco-2\n"
                                     << "Banco-2";
        QTest::newRow("empty pretty") << "PRETTY_HOSTNAME=\n" << QSysInfo::machineHostName();
        QTest::newRow("no file") << QString() << QSysInfo::machineHostName();
    }
    void deviceNamePrefersPrettyHostName() {
        QFETCH(QString, machineInfo);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("machine-info"));
        // A null string stands for "write no file"; an empty one would create an empty file. The
        // QFile closes at the end of this block, so its contents are on disk before deviceName
        // reads them.
        if (!machineInfo.isNull()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(machineInfo.toUtf8());
        }
        QCOMPARE(deviceName(path), expected);
    }

    // Which desktop session is hosted decides the capture and the injector.
    void displaySessionFromTheEnvironment_data() {
        QTest::addColumn<QString>("sessionType");
        QTest::addColumn<QString>("waylandDisplay");
        QTest::addColumn<QString>("qtPlatform");
        QTest::addColumn<bool>("wayland");
        // Together the rows give an order: a Wayland session type, in whatever capitals, or a Qt
        // platform starting with "wayland" decides first. After that "x11" rules Wayland out, and
        // only then does a Wayland socket count.
        QTest::newRow("plain X server") << ""
                                        << ""
                                        << "xcb" << false;
        QTest::newRow("X11 session") << "x11"
                                     << ""
                                     << "xcb" << false;
        QTest::newRow("Wayland session, Qt on Wayland") << "wayland"
                                                        << "wayland-0"
                                                        << "wayland" << true;
        // XWayland shows an X client only the other X clients, not the desktop.
        QTest::newRow("Wayland session, Qt on XWayland") << "wayland"
                                                         << "wayland-0"
                                                         << "xcb" << true;
        QTest::newRow("Qt on Wayland decides") << "x11"
                                               << ""
                                               << "wayland-egl" << true;
        QTest::newRow("only a Wayland socket") << ""
                                               << "wayland-1"
                                               << "xcb" << true;
        // "tty" names neither kind of session, so the socket settles it.
        QTest::newRow("tty session with a socket") << "tty"
                                                   << "wayland-0"
                                                   << "offscreen" << true;
        QTest::newRow("session type in capitals") << "Wayland"
                                                  << ""
                                                  << "xcb" << true;
        // The opposite of the tty row: an explicit "x11" outranks a socket left in the
        // environment.
        QTest::newRow("X11 says so, stray socket") << "x11"
                                                   << "wayland-0"
                                                   << "xcb" << false;
        QTest::newRow("offscreen tests") << ""
                                         << ""
                                         << "offscreen" << false;
    }
    void displaySessionFromTheEnvironment() {
        QFETCH(QString, sessionType);
        QFETCH(QString, waylandDisplay);
        QFETCH(QString, qtPlatform);
        QFETCH(bool, wayland);
        QCOMPARE(detectDisplaySession(sessionType, waylandDisplay, qtPlatform) == DisplaySession::wayland,
                 wayland);
    }

    void receiveDirectoryFallsBackAndCreates() {
        QTemporaryDir dir;
        // Neither "a" nor "b" exists, so the parent folders have to be created as well.
        const QString docs = dir.filePath(QStringLiteral("a/b/Documents"));
        QCOMPARE(receiveDirectory(QString(), docs), docs);
        QVERIFY(QFileInfo(docs).isDir());
        const QString downloads = dir.filePath(QStringLiteral("Downloads"));
        QCOMPARE(receiveDirectory(downloads, docs), downloads);
        QCOMPARE(receiveDirectory(downloads, docs), downloads); // existing folder is fine
        // With both paths empty there is nowhere to save, and the call throws instead of returning
        // an empty path.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, receiveDirectory(QString(), QString()));
    }
};

QTEST_GUILESS_MAIN(TestCore)
#include "test_core.moc"
