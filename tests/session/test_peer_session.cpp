/*
 * Drives host and viewer sessions in one process against a real server, with the data channel,
 * screen capture and file transfers running for real. SessionPair brings up both devices and
 * usually both sessions. Tests that need a special start call link() alone and build the sessions
 * by hand. Outages are made by restarting the server or cutting the viewer's link in a TcpRelay,
 * and forged messages are put straight into a link's messages. The tests share one server, its
 * address in the environment and the receive folder, which init() empties before each test.
 */
#include "session_pair.h"
#include "support/futures.h"
#include "tcp_relay.h"

#include "core/platform.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "support/server_process.h"
#include "webrtc/data_channel.h"
#include "webrtc/media_stream.h"
#include "webrtc/media_stream_impl.h"
#include "webrtc/screen_area.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace corvane;
using namespace corvane::test;

namespace {

// The file is fed to the hash as a device, so large files need not fit in memory. A file that
// cannot be opened gives an empty array.
QByteArray fileHash(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// A file of `size` bytes whose content differs per seed; returns its hash.
QByteArray writeFile(const QString& path, qint64 size, quint32 seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QByteArray block(1048576, Qt::Uninitialized);
    // The xorshift steps below would stay at zero forever if x started at zero. The seeds used
    // here, 1 to 3, give non-zero starts.
    quint32 x = seed * 2654435761u + 1;
    // Advances by whole blocks and trims the last write. For 3 * 1048576 + 17 bytes there are
    // three full writes and a fourth of 17 bytes.
    for (qint64 written = 0; written < size; written += block.size()) {
        for (qsizetype i = 0; i < block.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            block[i] = char(x);
        }
        file.write(block.constData(), std::min<qint64>(block.size(), size - written));
    }
    // Closing flushes the buffered bytes before fileHash() reads the file through a second QFile.
    file.close();
    return fileHash(path);
}

// Hidden entries and folders count too, so a leftover under a dotted name would also be noticed.
QStringList downloadsContent() {
    return QDir(receiveDirectory())
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name);
}

} // namespace

class TestPeerSession : public QObject {
    Q_OBJECT
    ServerProcess server;

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display");
        QVERIFY(server.start());
        // Devices started later take the server's address from the environment.
        server.exportToEnvironment();
    }

    // Qt Test calls this before each test function and each data row. An empty folder is what lets
    // the tests expect exact names such as "grande.bin" with no number.
    void init() {
        QDir(receiveDirectory()).removeRecursively();
        QDir().mkpath(receiveDirectory());
    }

    void hostAndViewerConnectAndCarryEverything() {
        SessionPair pair;
        QVERIFY(pair.start(QStringLiteral("carry")));
        QCOMPARE(pair.host->data()->dataChannel().label(), QStringLiteral("data"));

        // The viewer shows the host's first screen at its size.
        const QList<webrtc::ScreenSource> screens = webrtc::screenSources();
        QVERIFY(!screens.isEmpty());
        // Waiting for rendered frames comes first, because the sizes below are known once a
        // picture has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(pair.viewer->renderer.framesRendered() >= 3, 15000);
        QCOMPARE(pair.viewer->renderer.videoSize(), QSize(screens.first().width, screens.first().height));
        QCOMPARE(pair.viewer->renderer.currentFrame().size(),
                 QSize(screens.first().width, screens.first().height));

        // These references are used while the session is connected. A hang-up empties data(), so
        // nothing below touches them after it.
        SessionData& host = *pair.host->data();
        SessionData& viewer = *pair.viewer->data();
        QList<QJsonObject> hostInput, viewerInput;
        QList<QString> hostChat, viewerChat;
        QList<QString> hostFiles, viewerFiles;
        host.onInput = [&](const QJsonObject& m) { hostInput << m; };
        viewer.onInput = [&](const QJsonObject& m) { viewerInput << m; };
        host.onChat = [&](const ChatMessage& m) { hostChat << m.text; };
        viewer.onChat = [&](const ChatMessage& m) { viewerChat << m.text; };
        host.onFileReceived = [&](const FileTransfer& t) { hostFiles << t.path.value_or(QString()); };
        viewer.onFileReceived = [&](const FileTransfer& t) { viewerFiles << t.path.value_or(QString()); };

        // The last entry holds accented letters, so the comparison also covers text outside ASCII.
        const QList<QJsonObject> input{
            {{"t", "mm"}, {"x", 0.5}, {"y", 0.25}},
            {{"t", "mb"}, {"x", 0.5}, {"y", 0.25}, {"b", 0}, {"d", true}},
            {{"t", "ms"}, {"dx", 0}, {"dy", 120}},
            {{"t", "k"}, {"h", 4}, {"d", true}},
            {{"t", "tx"}, {"s", "àèì"}},
        };
        for (const QJsonObject& m : input) {
            // The same list goes both ways at once, which would reveal messages handed back to
            // their own sender.
            viewer.sendInput(m);
            host.sendInput(m);
        }
        QVERIFY(viewer.sendChat(QStringLiteral("dal tecnico")));
        QVERIFY(host.sendChat(QStringLiteral("dall'utente")));

        QTemporaryDir temp;
        QFile a(temp.filePath("to-host.txt")), b(temp.filePath("to-viewer.txt"));
        QVERIFY(a.open(QIODevice::WriteOnly) && a.write("verso l'host") > 0);
        QVERIFY(b.open(QIODevice::WriteOnly) && b.write("verso il tecnico") > 0);
        // Closing writes the buffered text to disk before the transfers read the files.
        a.close();
        b.close();
        viewer.sendFiles({a.fileName()});
        host.sendFiles({b.fileName()});

        // Comparing whole lists checks the order and the number of messages as well as their
        // content.
        QTRY_COMPARE(hostInput, input);
        QTRY_COMPARE(viewerInput, input);
        QTRY_COMPARE(hostChat, QList<QString>{"dal tecnico"});
        QTRY_COMPARE(viewerChat, QList<QString>{"dall'utente"});
        QTRY_COMPARE(hostFiles.size(), 1);
        QTRY_COMPARE(viewerFiles.size(), 1);
        // The file is read after onFileReceived has reported its path, when it is complete.
        QFile got(hostFiles.first());
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), QByteArray("verso l'host"));
        QFile got2(viewerFiles.first());
        QVERIFY(got2.open(QIODevice::ReadOnly));
        QCOMPARE(got2.readAll(), QByteArray("verso il tecnico"));

        settle(pair.viewer->hangup());
        QTRY_COMPARE(pair.host->state(), SessionState::ended);
        pair.dispose();
    }

    void largeFilesArriveIntactUnderUnusedNames() {
        SessionPair pair;
        QVERIFY(pair.start(QStringLiteral("large")));
        QTemporaryDir temp;
        const QString first = temp.filePath("grande.bin");
        // The two files differ in size and seed, so swapped or mixed contents cannot give the
        // expected hashes.
        const QByteArray firstHash = writeFile(first, 50 * 1048576, 1);
        QDir().mkpath(temp.filePath("other"));
        const QString second = temp.filePath("other/grande.bin");
        // The 17 extra bytes keep the size off a round block boundary, so a short last piece is
        // sent too.
        const QByteArray secondHash = writeFile(second, 3 * 1048576 + 17, 2);

        QList<QString> stored;
        pair.viewer->data()->onFileReceived = [&](const FileTransfer& t) {
            stored << t.path.value_or(QString());
        };
        const QFuture<void> sending = pair.host->data()->sendFiles({first, second});
        // settle() waits for the future to finish, and the next line tells whether it finished
        // with an error.
        QVERIFY(settle(sending, 120000));
        QCOMPARE(failureText(sending), QString());
        QTRY_COMPARE_WITH_TIMEOUT(stored.size(), 2, 60000);
        const QString folder = receiveDirectory();
        // Both files are called "grande.bin", so the second gets the number. The list also fixes
        // the order: files arrive as they were passed to sendFiles().
        QCOMPARE(stored, (QList<QString>{folder + "/grande.bin", folder + "/grande (1).bin"}));
        QCOMPARE(fileHash(stored.at(0)), firstHash);
        QCOMPARE(fileHash(stored.at(1)), secondHash);
        const auto& received = pair.viewer->data()->transfers();
        // The transfer keeps the name the sender gave. The number appears in the stored path
        // alone.
        QCOMPARE(received.at(0)->name, QStringLiteral("grande.bin"));
        QCOMPARE(received.at(1)->name, QStringLiteral("grande.bin"));
        QCOMPARE(received.at(0)->size, 50 * 1048576);
        QCOMPARE(received.at(0)->transferred, 50 * 1048576);
        pair.dispose();
    }

    void hangingUpMidTransferLeavesNoPartialFile() {
        SessionPair pair;
        QVERIFY(pair.start(QStringLiteral("midway")));
        QTemporaryDir temp;
        const QString path = temp.filePath("interrotto.bin");
        // 200 MiB leaves plenty of time to hang up after the first 4 MiB have arrived.
        writeFile(path, 200 * 1048576, 3);
        pair.host->data()->sendFiles({path});
        // A hang-up makes data() null on both sessions. These shared pointers keep the objects
        // alive so that the transfers' final status can still be read.
        std::shared_ptr<SessionData> viewerData = pair.viewer->data();
        std::shared_ptr<SessionData> hostData = pair.host->data();
        QTRY_VERIFY_WITH_TIMEOUT(!viewerData->transfers().isEmpty() &&
                                     viewerData->transfers().first()->transferred >= 4 * 1048576,
                                 30000);
        // The unfinished file already lies under its final name, so there is something for the
        // hang-up to remove.
        QCOMPARE(downloadsContent(), QStringList{"interrotto.bin"});
        settle(pair.host->hangup());
        QTRY_COMPARE(pair.viewer->state(), SessionState::ended);
        // The viewer drops its data on the peer's hang-up just as it would on its own.
        QVERIFY(!pair.viewer->data());
        QCOMPARE(viewerData->transfers().first()->status, TransferStatus::failed);
        QCOMPARE(hostData->transfers().first()->status, TransferStatus::failed);
        // A failed transfer deletes what it had written.
        QCOMPARE(downloadsContent(), QStringList());
        pair.dispose();
    }

    void hangupIsSentOnceAndNotAnswered() {
        SessionPair pair;
        QVERIFY(pair.start(QStringLiteral("hangup")));
        // The recorders are attached before the hang-up so that no message is missed.
        PeerMessages atViewer(*pair.viewerLink, pair.hostId());
        PeerMessages atHost(*pair.hostLink, pair.viewerId());
        QList<SessionState> hostStates;
        Subscription watching = pair.host->state.listen([&](SessionState s) { hostStates << s; });
        // Neither call is waited for before the next, so the second one meets a hang-up still in
        // progress.
        auto first = pair.host->hangup();
        auto second = pair.host->hangup();
        // The state changes inside hangup() itself, before the returned future has been waited
        // for.
        QCOMPARE(pair.host->state(), SessionState::ended);
        QVERIFY(!pair.host->data());
        QVERIFY(settle(first));
        QVERIFY(settle(second));
        QTRY_COMPARE(pair.viewer->state(), SessionState::ended);
        // Gives a second "hangup", or an answer from the viewer, time to arrive before the counts
        // are taken.
        QTest::qWait(1000);
        QCOMPARE(atViewer.count("hangup"), 1);
        QCOMPARE(atHost.count("hangup"), 0); // the viewer closed without answering
        // Two calls, one change of state: the second call does not notify the listeners again.
        QCOMPARE(hostStates, QList<SessionState>{SessionState::ended});
        pair.dispose();
    }

    // A signaling outage leaves a connected session running: the server keeps the pairing of a
    // device whose link dropped (one side's link cut, the server up) or both claim it back after
    // registering again (the server restarted). Either way data still flows, and the pairing is
    // back: a hang-up passes through the server again.
    void sessionOutlivesASignalingOutage_data() {
        QTest::addColumn<bool>("restart");
        QTest::newRow("one link dropped") << false;
        QTest::newRow("server restarted") << true;
    }
    void sessionOutlivesASignalingOutage() {
        QFETCH(bool, restart);
        // The viewer's link alone goes through the relay, so cutting it leaves the host's link
        // untouched.
        TcpRelay relay;
        QVERIFY(relay.listen(server.port()));
        SessionPair pair;
        // Set before start(), which opens the viewer's link with this address.
        pair.viewerServerUrl = relay.url();
        QVERIFY(pair.start(restart ? QStringLiteral("outage-restart") : QStringLiteral("outage-link")));
        const QString viewerId = pair.viewerId();
        QList<SessionState> viewerStates;
        Subscription watching = pair.viewer->state.listen([&](SessionState s) { viewerStates << s; });
        QStringList hostChat;
        pair.host->data()->onChat = [&](const ChatMessage& m) { hostChat << m.text; };

        if (restart) {
            QVERIFY(server.restart());
        } else {
            // Without `refuse` the relay goes on taking connections, so the viewer can come back
            // through the same address.
            relay.cut();
        }
        // An empty id shows that the link is really down, so "durante" is sent during the outage
        // and can arrive over the data channel alone.
        QTRY_VERIFY_WITH_TIMEOUT(!pair.viewerLink->id().has_value(), 5000);
        pair.viewer->data()->sendChat(QStringLiteral("durante"));
        // The viewer must get its old id back, because the host's session knows its peer by that
        // id.
        QTRY_VERIFY_WITH_TIMEOUT(pair.viewerLink->id() == viewerId, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(pair.hostLink->id().has_value(), 15000);
        // After a restart the server has no pairing until the devices claim it back. Being
        // registered is not enough for the hang-up below to pass, so the server's own report is
        // awaited.
        if (restart)
            QVERIFY(server.waitForOutput(QStringLiteral("resumed their session"), 5000));
        pair.viewer->data()->sendChat(QStringLiteral("dopo"));
        // Both texts in order: nothing was lost or repeated across the outage.
        QTRY_COMPARE(hostChat, (QStringList{"durante", "dopo"}));
        QVERIFY(pair.bothConnected());
        // The listener was added after the session connected, so an empty list means that the
        // state did not change even for a moment.
        QVERIFY(viewerStates.isEmpty());

        QVERIFY(settle(pair.host->hangup()));
        QTRY_COMPARE_WITH_TIMEOUT(pair.viewer->state(), SessionState::ended, 5000);
        pair.dispose();
    }

    // A peer that stays away past the server's grace is given up: the other side is told.
    void peerAwayPastTheGraceEndsTheSession() {
        // A grace of 2000 ms runs out well within the 10 seconds allowed below.
        ServerProcess::Options options;
        options.config.insert(QStringLiteral("limits"),
                              QJsonObject{{QStringLiteral("sessionGraceMs"), 2000}});
        ServerProcess brief(options);
        QVERIFY(brief.start());
        brief.exportToEnvironment();
        TcpRelay relay;
        QVERIFY(relay.listen(brief.port()));
        SessionPair pair;
        pair.viewerServerUrl = relay.url();
        // The result is kept and checked after the address of the shared server is restored. A
        // QVERIFY here would return at once on failure and leave later tests pointing at the
        // short-lived server.
        const bool started = pair.start(QStringLiteral("grace"));
        qputenv("CORVANE_SERVER_URL", relay.url().toUtf8()); // the viewer's retries stay refused
        // New connections are refused as well, so the viewer cannot register again before the
        // grace ends.
        relay.cut(true);
        if (started)
            QTRY_COMPARE_WITH_TIMEOUT(pair.host->state(), SessionState::ended, 10000);
        server.exportToEnvironment();
        QVERIFY(started);
        pair.dispose();
    }

    // Messages are put into the viewer's link by hand, as if the server had delivered them. A
    // session must obey those whose "from" is exactly its peer's id.
    void messagesFromOtherIdsNeverArrive() {
        SessionPair pair;
        QVERIFY(pair.start(QStringLiteral("others")));
        const QString hostId = pair.hostId();
        pair.viewerLink->messages.notify({{"type", "hangup"}, {"from", "000000001"}});
        // A missing sender must not count as the peer.
        pair.viewerLink->messages.notify({{"type", "hangup"}});
        // The right digits, but as a number and not a string.
        pair.viewerLink->messages.notify({{"type", "hangup"}, {"from", hostId.toLongLong()}});
        // One trailing space makes it another id, so the comparison may not trim.
        pair.viewerLink->messages.notify({{"type", "hangup"}, {"from", hostId + " "}});
        pair.viewerLink->messages.notify(
            {{"type", "signal"},
             {"from", "000000001"},
             {"data", QJsonObject{{"sdp", QJsonObject{{"type", "offer"}, {"sdp", "v=0"}}}}}});
        // Leaves time for a reaction that comes later through the event loop, such as an answer to
        // the forged offer.
        QTest::qWait(300);
        QCOMPARE(pair.viewer->state(), SessionState::connected);
        QVERIFY(pair.viewer->data());
        // The same message from the peer is obeyed.
        pair.viewerLink->messages.notify({{"type", "hangup"}, {"from", hostId}});
        // Checked without waiting: the session ends while notify() is still running.
        QCOMPARE(pair.viewer->state(), SessionState::ended);
        pair.dispose();
    }

    // The viewer's session is made late: the host's candidates reach it before the offer, or
    // one comes with the offer in the same "signal". The viewer's own candidates never reach the
    // host (its messages go to a third device, which passes on the answer alone), so ICE can only
    // succeed through the host candidates the viewer was given: losing them leaves neither side
    // anything to check.
    void earlyCandidatesAreKeptUntilTheOffer_data() {
        QTest::addColumn<bool>("withOffer");
        QTest::newRow("all before the offer") << false;
        QTest::newRow("one in the offer's signal") << true;
    }
    void earlyCandidatesAreKeptUntilTheOffer() {
        QFETCH(bool, withOffer);
        SessionPair pair;
        // Only the devices are linked here. The sessions are made by hand below, the viewer's well
        // after the host's.
        QVERIFY(pair.link(QStringLiteral("early")));
        auto relay = startDevice(QStringLiteral("early-relay"));
        QVERIFY(relay);
        QVERIFY(joinDevices(*pair.viewerLink, *relay));
        const QString relayId = relay->id().value();
        QList<QJsonObject> held;
        // The viewer has no session yet, so this listener keeps the host's signals for replay in a
        // chosen order.
        Subscription holding = pair.viewerLink->messages.listen([&](const QJsonObject& m) {
            if (m.value("from") == pair.hostId())
                held << m;
        });
        pair.host = std::make_unique<PeerSession>(PeerRole::host, pair.viewerId(), *pair.hostLink);
        QVERIFY(settle(pair.host->startAsHost()));
        auto candidates = [&] {
            QList<QJsonObject> found;
            for (const QJsonObject& m : held)
                if (m.value("data").toObject().contains("candidate"))
                    found << m;
            return found;
        };
        // Candidates are found while the event loop runs, so at least one has to be waited for.
        QTRY_VERIFY(!candidates().isEmpty());
        // From here on the set is fixed, and the session made later is given just what was held.
        holding.cancel();
        QJsonObject offer;
        for (const QJsonObject& m : held)
            if (m.value("data").toObject().contains("sdp"))
                offer = m;
        QVERIFY(!offer.isEmpty());

        // What the viewer sends reaches the relay; only its answer goes on to the host.
        int viewerCandidates = 0;
        Subscription relaying = relay->messages.listen([&](const QJsonObject& m) {
            // Whatever does not come from the viewer, or is no signal, is left out.
            if (m.value("from") != pair.viewerId() || m.value("type") != QLatin1String("signal"))
                return;
            QJsonObject data = m.value("data").toObject();
            // contains() adds 1 or 0. The count proves at the end that the viewer did have
            // candidates to withhold.
            viewerCandidates += data.contains("candidate");
            // The answer itself may carry a candidate, so that is removed before the message is
            // passed on. A signal left without "sdp" is dropped.
            data.remove("candidate");
            if (!data.contains("sdp"))
                return;
            // A copy of the viewer's message still has the viewer's id in "from", which the host's
            // session requires.
            QJsonObject answer = m;
            answer.insert("data", data);
            pair.hostLink->messages.notify(answer);
        });
        // The peer is the relay's id, not the host's. Messages held from the host must therefore
        // get that id as sender, or this session would ignore them.
        pair.viewer = std::make_unique<PeerSession>(PeerRole::viewer, relayId, *pair.viewerLink);
        // The viewer has to be listening before the first replayed signal, because notify() does
        // not keep messages for later.
        pair.viewer->startAsViewer();
        auto fromRelay = [&](QJsonObject m) {
            m.insert("from", relayId);
            return m;
        };
        const QList<QJsonObject> early = candidates();
        if (withOffer) {
            // Only one candidate, a UDP one, and only in the offer's message.
            QJsonObject udp = early.first();
            // Takes the first candidate that names UDP as its transport. If there is none, the
            // first of the list stays.
            for (const QJsonObject& m : early)
                if (m.value("data")
                        .toObject()
                        .value("candidate")
                        .toObject()
                        .value("candidate")
                        .toString()
                        .contains(QStringLiteral(" UDP "), Qt::CaseInsensitive)) {
                    udp = m;
                    break;
                }
            // The candidate is added next to "sdp" in the same data object, so the viewer gets
            // both in one signal. The other held candidates are not delivered in this case.
            QJsonObject both = offer.value("data").toObject();
            both.insert("candidate", udp.value("data").toObject().value("candidate"));
            offer.insert("data", both);
        } else {
            // These arrive while the viewer has no remote description, so it has to store them
            // until the offer below is applied.
            for (const QJsonObject& m : early)
                pair.viewerLink->messages.notify(fromRelay(m));
        }
        pair.viewerLink->messages.notify(fromRelay(offer));

        // Being connected proves that the early candidates were used, since the host received none
        // from the viewer.
        QTRY_VERIFY_WITH_TIMEOUT(pair.bothConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(pair.viewer->data() && pair.viewer->data()->isOpen(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(pair.viewer->renderer.framesRendered() > 0, 15000);
        QVERIFY(viewerCandidates > 0); // they existed, and were held back
        pair.dispose();
    }

    // Only the viewer shows a picture, so its renderer alone is initialized and has to be
    // released. The host's must be left as it was.
    void disposeReleasesTheRendererOnlyOnTheViewer() {
        SessionPair pair;
        QVERIFY(pair.start(QStringLiteral("dispose")));
        QVERIFY(pair.viewer->renderer.isInitialized());
        QVERIFY(settle(pair.host->dispose()));
        QCOMPARE(pair.host->state(), SessionState::ended);
        QVERIFY(!pair.host->renderer.isInitialized());
        // Disposing the host's session does not mark its unused renderer as disposed.
        QVERIFY(!pair.host->renderer.isDisposed());
        QVERIFY(settle(pair.viewer->dispose()));
        QCOMPARE(pair.viewer->state(), SessionState::ended);
        QVERIFY(pair.viewer->renderer.isDisposed());
        QVERIFY(!pair.viewer->data());
    }

    void withoutScreenTheHostFailsBeforeConnecting() {
        SessionPair pair;
        QVERIFY(pair.link(QStringLiteral("noscreen")));
        // Attached before the host starts, so that a signal sent in spite of the failure would be
        // counted.
        PeerMessages atViewer(*pair.viewerLink, pair.hostId());
        const QByteArray display = qgetenv("DISPLAY");
        qunsetenv("DISPLAY"); // the capturer lists no screen without a display
        PeerSession host(PeerRole::host, pair.viewerId(), *pair.hostLink);
        QFuture<void> started = host.startAsHost();
        // The variable is put back as soon as the call returns, so the host has to look for
        // screens inside startAsHost() and not later.
        qputenv("DISPLAY", display);
        QVERIFY(settle(started));
        QString message;
        try {
            // waitForFinished() throws the exception stored in the future again, which is how the
            // message is reached.
            started.waitForFinished();
        } catch (const SessionError& e) {
            message = e.message();
        }
        QCOMPARE(message, QStringLiteral("Nessuno schermo disponibile per la cattura"));
        QVERIFY(!host.data());
        // A failed start leaves the session in its first state. It is dispose() that ends it.
        QCOMPARE(host.state(), SessionState::connecting);
        // Gives an offer sent by mistake the time to reach the viewer.
        QTest::qWait(500);
        QCOMPARE(atViewer.count("signal"), 0);
        settle(host.dispose());
    }

    // The chosen screen is gone by the time its capture starts (here a display nobody serves):
    // the host fails with the capture's text instead of offering a session without a picture.
    void aCaptureThatCannotStartFailsTheHost() {
        SessionPair pair;
        QVERIFY(pair.link(QStringLiteral("nocapture")));
        PeerMessages atViewer(*pair.viewerLink, pair.hostId());
        webrtc::ScreenSource gone;
        gone.id = QStringLiteral(":4242");
        gone.width = 640;
        gone.height = 480;
        // Makes sure that nothing answers on this display, or the test would prove nothing.
        QVERIFY(!webrtc::readScreenLayout(gone.id));
        // The stream is created even so: the missing display shows when the capture is started,
        // which happens inside startAsHost().
        const std::shared_ptr<webrtc::MediaStream> stream = webrtc::captureScreen(gone, 30.0);
        QVERIFY(stream);
        QCOMPARE(stream->tracks().size(), 1);
        // A plain pointer is enough, because `stream` stays in scope and keeps the track and its
        // bin alive after the host has failed.
        GstElement* captureBin = stream->tracks().first()->impl().captureBin.get();

        PeerSession host(PeerRole::host, pair.viewerId(), *pair.hostLink);
        const QFuture<void> started = host.startAsHost(stream);
        QCOMPARE(outcome<SessionError>(started),
                 QStringLiteral("Impossibile avviare la cattura dello schermo"));
        // Nothing of the capture keeps running, and the viewer was never offered anything.
        GstState current = GST_STATE_VOID_PENDING;
        // A timeout of 0 asks for the present state without waiting for a change to finish.
        gst_element_get_state(captureBin, &current, nullptr, 0);
        // In the NULL state a GStreamer element holds no resources, so the capture has been shut
        // down and not merely paused.
        QCOMPARE(current, GST_STATE_NULL);
        QVERIFY(!host.data());
        QTest::qWait(500);
        QCOMPARE(atViewer.count("signal"), 0);
        QVERIFY(settle(host.dispose()));
        QCOMPARE(host.state(), SessionState::ended);
    }

    // Quitting the program mid-session tells the peer at once, not after the server's grace or
    // the consent checks. Runs last: the application's loop is entered and left once.
    void quittingHangsUp() {
        SessionPair pair;
        QVERIFY(pair.start(QStringLiteral("quit")));
        // quit() has no effect before the loop runs, so it is queued and takes effect as soon as
        // exec() starts. Leaving exec() is what makes Qt announce the end of the program.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        // Both ends live in this process and both hang up; the server passes on whichever comes
        // first (the other finds the pairing gone), so one side is told.
        QTRY_VERIFY_WITH_TIMEOUT(
            pair.viewer->state() == SessionState::ended || pair.host->state() == SessionState::ended, 3000);
        // After exec() has returned, waiting still works, because the tests' waits process events
        // by themselves.
        pair.dispose();
    }
};

QTEST_MAIN(TestPeerSession)
#include "test_peer_session.moc"
