/*
 * Runs a clipboard session between this process as host and a helper process as viewer on a second
 * X display, so that the two ends have separate clipboards. Helper processes report by printing
 * lines, which PeerProcess collects while the test's event loop spins. The test copies text on one
 * side, waits for it on the other, then does the reverse, and finally checks that neither text
 * came back. The server and Xvfb are started once, before the test runs.
 */
#include "session_pair.h"
#include "support/futures.h"

#include "session/peer_session.h"
#include "session/transfer.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

using namespace corvane;
using namespace corvane::test;

namespace {

QString peerProgram() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/clipboard_peer");
}

// A process of the helper on the second display, its output collected line by line.
class PeerProcess {
public:
    // DISPLAY is replaced and QT_QPA_PLATFORM removed, so a platform forced on the test run does
    // not keep the helper off the second display.
    PeerProcess(const QString& display, const QStringList& arguments, const QString& profile = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        env.remove("QT_QPA_PLATFORM");
        if (!profile.isEmpty())
            env.insert("CORVANE_PROFILE", profile);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            // One signal can bring several lines or part of one. An unfinished line stays in the
            // process buffer until its newline comes, and chopped(1) then drops that newline.
            while (process.canReadLine())
                lines << QString::fromUtf8(process.readLine()).chopped(1);
        });
        process.start(peerProgram(), arguments);
    }
    // A failing QVERIFY returns from the test at once, so stopping the helper here covers that way
    // out too.
    ~PeerProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    // Matches a whole line, not a part of one.
    bool saw(const QString& line) const { return lines.contains(line); }
    int countStartingWith(const QString& prefix) const {
        int n = 0;
        for (const QString& l : lines)
            n += l.startsWith(prefix);
        return n;
    }
    QProcess process;
    QStringList lines;
};

// A fresh random number in each text keeps leftovers of an earlier copy from passing as the
// expected one.
QString randomText(const QString& prefix) {
    return prefix + QString::number(QRandomGenerator::global()->generate64(), 16);
}

} // namespace

class TestClipboardSync : public QObject {
    Q_OBJECT
    ServerProcess server;
    QProcess xvfb;
    QString secondDisplay;

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display");
        QVERIFY(QFile::exists(peerProgram()));
        QVERIFY(server.start());
        server.exportToEnvironment();
        // A display of our own for the other installation; Xvfb names it on standard output.
        xvfb.start(QStringLiteral("Xvfb"),
                   {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
        QVERIFY(xvfb.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 10000);
        // A printed "99" with its newline becomes ":99".
        secondDisplay = QStringLiteral(":") + QString::fromUtf8(xvfb.readLine()).trimmed();
        // A size of 1 would be the bare colon, left by an empty line.
        QVERIFY(secondDisplay.size() > 1);
    }

    void cleanupTestCase() {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(5000);
        }
    }

    void clipboardsFollowEachOtherWithoutEcho() {
        QClipboard* clipboard = QGuiApplication::clipboard();
        const QString before = randomText("already there ");
        clipboard->setText(before); // on the clipboard when the session opens: not sent

        auto hostLink = startDevice(QStringLiteral("clip-host"));
        QVERIFY(hostLink);
        const QString hostId = hostLink->id().value();
        QString viewerId;
        // The viewer's id is learned from its request, so the listener is in place before the
        // helper starts.
        Subscription requests = hostLink->messages.listen([&](const QJsonObject& m) {
            if (m.value("type") == QLatin1String("request"))
                viewerId = m.value("from").toString();
        });
        const QString profile = freshProfile(QStringLiteral("clip-viewer"));
        PeerProcess viewer(secondDisplay, {"viewer", hostId}, profile);
        QTRY_VERIFY_WITH_TIMEOUT(!viewerId.isEmpty(), 15000);
        hostLink->send({{"type", "accept"}, {"to", viewerId}});
        PeerSession host(PeerRole::host, viewerId, *hostLink);
        QVERIFY(settle(host.startAsHost()));
        QTRY_VERIFY_WITH_TIMEOUT(host.data() && host.data()->isOpen(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(viewer.saw("open"), 10000);
        int applied = 0;
        host.data()->onClipboard = [&] { ++applied; };

        // Both polls have run at least once: the text present at the open was not sent.
        QTest::qWait(2200);
        // The helper's "clip " lines stand for texts it received through the session.
        QCOMPARE(viewer.countStartingWith("clip "), 0);

        // This side to the other display.
        const QString ours = randomText("da questa parte ");
        clipboard->setText(ours);
        QElapsedTimer took;
        took.start();
        QTRY_VERIFY_WITH_TIMEOUT(viewer.saw("clip " + ours), 3000);
        qInfo("copied here, there after %lld ms", took.elapsed());
        // A separate process does the reading, which shows that the text reached the display's
        // clipboard and not just the viewer's session.
        PeerProcess reader(secondDisplay, {"read"});
        QVERIFY(reader.process.waitForFinished(10000));
        QTRY_VERIFY(reader.saw("text " + ours)); // another program on that display sees it

        // The other display to this side, copied by a program there.
        const QString theirs = randomText("dall'altra parte ");
        // X11 clipboard text is served by the program that owns it, so the writer stays in scope
        // until the end of the test.
        PeerProcess writer(secondDisplay, {"write", theirs});
        QTRY_VERIFY_WITH_TIMEOUT(writer.saw("written"), 10000);
        took.restart();
        // Exactly one callback is expected: the count started at zero and copying on this side
        // must not raise it.
        QTRY_COMPARE_WITH_TIMEOUT(applied, 1, 3000);
        qInfo("copied there, here after %lld ms", took.elapsed());
        QCOMPARE(clipboard->text(), theirs);

        // Nothing comes back in either direction.
        QTest::qWait(2500);
        // An echo of either text would have raised one of these two counts during the wait.
        QCOMPARE(applied, 1);
        QCOMPARE(viewer.countStartingWith("clip "), 1);

        settle(host.hangup());
        QTRY_VERIFY_WITH_TIMEOUT(viewer.saw("ended"), 10000);
        settle(host.dispose());
    }
};

QTEST_MAIN(TestClipboardSync)
#include "test_clipboard_sync.moc"
