// bench_data_channel [MiB] [session|channel]
//
// Sends one file of MiB mebibytes (default 200) through SessionData::sendFiles and waits until
// the receiving side has written it to disk; prints the throughput and the peak amount the
// sender's channel held buffered. "session" (the default) runs a real host and viewer session
// through corvane-server on loopback, screen video included, and needs an X display; "channel"
// joins two peer connections directly with the data channel alone.
#include "session/peer_session.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "webrtc/data_channel.h"
#include "webrtc/peer_connection.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

using namespace corvane;

namespace {

// Does not return, so the code after a failed check can rely on the condition having held.
void fail(const char* what) {
    std::fprintf(stderr, "bench_data_channel: %s\n", what);
    std::exit(1);
}

// The profile variable is process-wide, so it is set before the Signaling is constructed and
// devices are created one after another. Waiting for the id here lets callers dereference it
// without a check.
std::unique_ptr<Signaling> device(const QString& profile) {
    QDir().mkpath(profile);
    qputenv("CORVANE_PROFILE", profile.toUtf8());
    auto link = std::make_unique<Signaling>();
    link->start();
    if (!QTest::qWaitFor([&] { return link->id().has_value(); }, 15000))
        fail("a device did not register");
    return link;
}

// Both modes fill this in, so the timing code below does not depend on how the connection was
// made.
struct Ends {
    std::shared_ptr<SessionData> sender;
    std::shared_ptr<SessionData> receiver;
};

// Two peer connections joined directly: the data channel without any video.
struct DirectPair {
    webrtc::PeerConnection a{QJsonArray{}};
    webrtc::PeerConnection b{QJsonArray{}};
    // Declared after the connections, so this struct's references to the channel wrappers are
    // dropped before the connections are destroyed.
    Ends ends;

    void connect() {
        webrtc::DataChannelInit init;
        init.protocol = QStringLiteral("sctp");
        // The channel is created before the offer so that the offer describes it; only this side
        // creates one, and the other learns of it through the dataChannel signal.
        ends.sender = std::make_shared<SessionData>(a.createDataChannel(QStringLiteral("data"), init));
        QObject::connect(&a, &webrtc::PeerConnection::iceCandidate, &b,
                         [this](const webrtc::IceCandidate& c) {
                             // An empty candidate marks the end of gathering rather than an
                             // address, so it is not passed on.
                             if (!c.candidate.isEmpty())
                                 b.addIceCandidate(c);
                         });
        QObject::connect(&b, &webrtc::PeerConnection::iceCandidate, &a,
                         [this](const webrtc::IceCandidate& c) {
                             if (!c.candidate.isEmpty())
                                 a.addIceCandidate(c);
                         });
        QObject::connect(&b, &webrtc::PeerConnection::dataChannel, &b,
                         [this](std::shared_ptr<webrtc::DataChannel> ch) {
                             ends.receiver = std::make_shared<SessionData>(ch);
                         });
        // The candidate and channel handlers are connected by now, so nothing emitted during the
        // exchange is missed. The offer is set as local on one side and remote on the other before
        // an answer is created, and the answer then goes back the same way.
        auto offer = a.createOffer();
        test::settle(offer);
        test::settle(a.setLocalDescription(offer.result()));
        test::settle(b.setRemoteDescription(offer.result()));
        auto answer = b.createAnswer();
        test::settle(answer);
        test::settle(b.setLocalDescription(answer.result()));
        test::settle(a.setRemoteDescription(answer.result()));
        if (!QTest::qWaitFor(
                [this] { return ends.receiver && ends.receiver->isOpen() && ends.sender->isOpen(); }, 20000))
            fail("the data channel did not open");
    }
};

} // namespace

int main(int argc, char** argv) {
    // Declared first and so destroyed last, after everything that keeps files in it. The variables
    // are set before the application object exists, so later path lookups see them. The config
    // folder is redirected as well, because on Linux a user-dirs.dirs file there can move
    // Downloads elsewhere.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8()); // received files land in this Downloads
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    if (qEnvironmentVariableIsEmpty("CORVANE_ICE_ADDRESSES"))
        qputenv("CORVANE_ICE_ADDRESSES", "127.0.0.1");
    if (qEnvironmentVariableIsEmpty("CORVANE_SERVER_BIN"))
        qputenv("CORVANE_SERVER_BIN", CORVANE_BENCH_SERVER_BIN);
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Text that is not a number converts to 0 and ends in the usage message below.
    const qint64 mib = args.value(1, QStringLiteral("200")).toLongLong();
    // Any second argument other than "session" selects the channel alone.
    const bool withSession = args.value(2, QStringLiteral("session")) == QLatin1String("session");
    if (mib <= 0)
        fail("usage: bench_data_channel [MiB] [session|channel]");

    // The file to send, written before anything is timed.
    const QString source = home.path() + QStringLiteral("/payload.bin");
    {
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly))
            fail("cannot write the payload");
        // Left uninitialized because the loop below overwrites each byte.
        QByteArray block(1048576, Qt::Uninitialized);
        // A xorshift generator with a fixed non-zero seed: each run sends the same bytes, and the
        // state never falls to zero, where it would stay. It carries over from block to block, so
        // the file is not one repeated mebibyte.
        quint32 x = 2463534242u;
        for (qint64 i = 0; i < mib; ++i) {
            for (auto& c : block) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = char(x);
            }
            file.write(block);
        }
    }

    // Declared before the links and sessions so that it outlives them, but started only in session
    // mode.
    test::ServerProcess server;
    std::unique_ptr<Signaling> hostLink, viewerLink;
    std::unique_ptr<PeerSession> host, viewer;
    std::unique_ptr<DirectPair> direct;
    Ends ends;
    if (withSession) {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            fail("session mode needs an X display (DISPLAY)");
        if (!server.start())
            fail("corvane-server did not start");
        // Done before the devices are created, so they start with the server's settings in the
        // environment.
        server.exportToEnvironment();
        hostLink = device(home.path() + "/host");
        viewerLink = device(home.path() + "/viewer");
        bool requested = false;
        // Listening starts before the viewer asks to connect, so the request cannot slip past. The
        // |= keeps the flag set when messages of other types follow.
        Subscription s = hostLink->messages.listen(
            [&](const QJsonObject& m) { requested |= m.value("type") == "request"; });
        viewerLink->send({{"type", "connect"}, {"to", *hostLink->id()}});
        if (!QTest::qWaitFor([&] { return requested; }, 10000))
            fail("no request reached the host");
        hostLink->send({{"type", "accept"}, {"to", *viewerLink->id()}});
        viewer = std::make_unique<PeerSession>(PeerRole::viewer, *hostLink->id(), *viewerLink);
        host = std::make_unique<PeerSession>(PeerRole::host, *viewerLink->id(), *hostLink);
        // The viewer is started first, so it is already running when the host begins.
        viewer->startAsViewer();
        test::settle(host->startAsHost());
        if (!QTest::qWaitFor(
                [&] {
                    // Either side may have no data object yet, so both pointers are tested before
                    // isOpen.
                    return host->data() && viewer->data() && host->data()->isOpen() &&
                           viewer->data()->isOpen();
                },
                30000))
            fail("the session did not open");
        // The host sends, so the file travels in the same direction as the screen video and
        // competes with it.
        ends = {host->data(), viewer->data()};
        // Let the video settle to its steady rate before timing.
        QTest::qWait(1500);
    } else {
        direct = std::make_unique<DirectPair>();
        direct->connect();
        ends = direct->ends;
    }

    bool received = false;
    QString storedAt;
    // Installed before sending starts, because the file can arrive while the wait for the sender
    // is still running the event loop.
    ends.receiver->onFileReceived = [&](const FileTransfer& t) {
        received = true;
        storedAt = t.path.value_or(QString());
    };
    quint64 peakBuffered = 0;
    QTimer sampler;
    // Runs on this thread's event loop, which the waits below keep turning. A peak that rises and
    // drains between two 5 ms samples is not seen.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        peakBuffered = std::max(peakBuffered, ends.sender->dataChannel().bufferedAmount());
    });
    sampler.start(5);

    QElapsedTimer clock;
    clock.start();
    QFuture<void> sending = ends.sender->sendFiles({source});
    if (!test::settle(sending, 600000))
        fail("sending did not finish");
    // Marks when sendFiles reports completion; the receiver may still be reading and writing, so
    // the throughput is computed from totalMs instead.
    const qint64 sentMs = clock.elapsed();
    if (!QTest::qWaitFor([&] { return received; }, 600000))
        fail("the file did not arrive");
    const qint64 totalMs = clock.elapsed();
    sampler.stop();

    const double bytes = double(mib) * 1048576.0;
    std::printf("mode: %s\n", withSession ? "session (host screen video running)" : "data channel alone");
    std::printf("file: %lld MiB\n", static_cast<long long>(mib));
    std::printf("handed to the channel: %.2f s\n", sentMs / 1000.0);
    std::printf("stored by the receiver: %.2f s\n", totalMs / 1000.0);
    // For example, 200 MiB is 209,715,200 bytes; stored in 4 s, that prints 52.4 MB/s and 50.0
    // MiB/s.
    std::printf("throughput: %.1f MB/s (%.1f MiB/s)\n", bytes / 1e6 / (totalMs / 1000.0),
                bytes / 1048576.0 / (totalMs / 1000.0));
    std::printf("peak buffered amount: %.2f MiB\n", peakBuffered / 1048576.0);

    // Compared after the clock has been read, so hashing does not count towards the times. The
    // hash reads from the open files itself, so neither has to be loaded whole.
    QFile a(source), b(storedAt);
    a.open(QIODevice::ReadOnly);
    b.open(QIODevice::ReadOnly);
    QCryptographicHash ha(QCryptographicHash::Sha256), hb(QCryptographicHash::Sha256);
    ha.addData(&a);
    hb.addData(&b);
    std::printf("content identical: %s\n", ha.result() == hb.result() ? "yes" : "NO");

    // Both are null in channel mode. Each disposal is waited for while the links and the server
    // still exist.
    if (host)
        test::settle(host->dispose());
    if (viewer)
        test::settle(viewer->dispose());
    // A mismatch also shows in the exit status, so a script need not parse the output.
    return ha.result() == hb.result() ? 0 : 1;
}
