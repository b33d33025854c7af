// Data-channel throughput between two peers in this process on loopback, sent the way files are
// sent: 16 KiB binary messages; after every MiB the sender waits, polling every 20 ms, while more
// than 4 MiB are buffered. Prints MB/s as received and the highest buffered amount seen.
//
// Usage: bench_webrtc_data_channel [MiB]   (default 256)

#include "webrtc/peer_connection.h"

#include "support/futures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>

using namespace corvane::webrtc;

namespace {

// Divides a MiB exactly: 64 messages reach pauseEvery to the byte, and sent ends on totalBytes
// without a short last message. It must also stay a multiple of 4, as the random fill counts
// 32-bit words.
constexpr qint64 pieceSize = 16384;
constexpr qint64 pauseEvery = 1024 * 1024;
constexpr quint64 highWater = 4 * 1024 * 1024;

} // namespace

int main(int argc, char** argv) {
    qputenv("CORVANE_ICE_ADDRESSES", "127.0.0.1");
    QCoreApplication app(argc, argv);
    // An argument that isn't a number gives 0 from atoi and is raised to 1 MiB. The widening to 64
    // bits comes before the multiplication, since 2048 MiB would already overflow an int.
    const qint64 totalBytes = qint64(argc > 1 ? std::max(1, std::atoi(argv[1])) : 256) * 1024 * 1024;

    PeerConnection sender{QJsonArray{}};
    PeerConnection receiver{QJsonArray{}};
    // WebRTC takes a remote candidate only once the remote description is set, so until its flag
    // is true, the candidates meant for a peer wait in its list.
    bool senderRemoteSet = false, receiverRemoteSet = false;
    QList<IceCandidate> toSender, toReceiver;
    QObject::connect(&sender, &PeerConnection::iceCandidate, [&](const IceCandidate& c) {
        if (!c.candidate.isEmpty())
            receiverRemoteSet ? void(receiver.addIceCandidate(c)) : toReceiver.append(c);
    });
    QObject::connect(&receiver, &PeerConnection::iceCandidate, [&](const IceCandidate& c) {
        if (!c.candidate.isEmpty())
            senderRemoteSet ? void(sender.addIceCandidate(c)) : toSender.append(c);
    });
    DataChannelInit init;
    init.protocol = QStringLiteral("sctp");
    // Created before the offer, so that the offer describes a data section; without one the peers
    // would negotiate no transport for the channel.
    std::shared_ptr<DataChannel> out = sender.createDataChannel(QStringLiteral("data"), init);
    std::shared_ptr<DataChannel> in;
    qint64 received = 0;
    QElapsedTimer clock;
    qint64 lastByteMs = 0;
    QObject::connect(&receiver, &PeerConnection::dataChannel, [&](std::shared_ptr<DataChannel> channel) {
        in = channel;
        QObject::connect(in.get(), &DataChannel::binaryReceived, [&](const QByteArray& bytes) {
            received += bytes.size();
            // Overwritten by every message, so it ends as the arrival time of the last one,
            // counted from the clock's start just before the first send.
            lastByteMs = clock.elapsed();
        });
    });

    QFuture<SessionDescription> offer = sender.createOffer();
    corvane::test::settle(offer, 10000);
    corvane::test::settle(sender.setLocalDescription(offer.result()), 10000);
    corvane::test::settle(receiver.setRemoteDescription(offer.result()), 10000);
    receiverRemoteSet = true;
    // The flag is already true, so a candidate emitted during this loop goes straight to the
    // receiver and isn't left behind in the list.
    for (const IceCandidate& c : std::exchange(toReceiver, {}))
        receiver.addIceCandidate(c);
    QFuture<SessionDescription> answer = receiver.createAnswer();
    corvane::test::settle(answer, 10000);
    corvane::test::settle(receiver.setLocalDescription(answer.result()), 10000);
    corvane::test::settle(sender.setRemoteDescription(answer.result()), 10000);
    senderRemoteSet = true;
    for (const IceCandidate& c : std::exchange(toSender, {}))
        sender.addIceCandidate(c);

    QElapsedTimer opening;
    opening.start();
    while ((!in || in->state() != DataChannelState::open || out->state() != DataChannelState::open) &&
           opening.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!in || out->state() != DataChannelState::open) {
        std::fprintf(stderr, "bench_webrtc_data_channel: the channel did not open\n");
        return 1;
    }

    QByteArray piece(pieceSize, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(piece.data()), pieceSize / 4);
    qint64 sent = 0;
    qint64 sinceLastPause = 0;
    quint64 highestBuffered = 0;
    int refused = 0;
    bool done = false;

    // One step of the send loop; re-armed through the event loop so the receiver keeps running.
    std::function<void()> pump = [&] {
        while (sent < totalBytes) {
            if (sinceLastPause >= pauseEvery) {
                const quint64 buffered = out->bufferedAmount();
                highestBuffered = std::max(highestBuffered, buffered);
                // The amount is checked once per MiB, so a buffer just under the limit passes and
                // one more MiB follows: it can reach about 5 MiB.
                if (buffered > highWater) {
                    // sinceLastPause keeps its value, so the next run comes back to this check
                    // before it sends anything.
                    QTimer::singleShot(20, pump);
                    return;
                }
                sinceLastPause = 0;
                QTimer::singleShot(0, pump);
                return;
            }
            // A refused piece isn't added to sent, so it is tried again after 20 ms and the total
            // still comes out complete.
            if (!out->sendBinary(piece)) {
                ++refused;
                QTimer::singleShot(20, pump);
                return;
            }
            sent += pieceSize;
            sinceLastPause += pieceSize;
        }
        done = true;
    };
    clock.start();
    pump();
    // Waits for the bytes to arrive, not for done: the last pieces may still be buffered when the
    // sender has finished.
    while (received < totalBytes && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    const double seconds = double(lastByteMs) / 1000.0;
    std::printf("bench_webrtc_data_channel: %lld MiB in 16 KiB messages, back-pressure above 4 MiB\n",
                static_cast<long long>(totalBytes / (1024 * 1024)));
    std::printf("  received                %lld of %lld bytes%s\n", static_cast<long long>(received),
                static_cast<long long>(totalBytes), done ? "" : " (sender unfinished)");
    // 256 MiB in 2 s, for instance, gives 134.2 MB/s and 128.0 MiB/s.
    std::printf("  throughput              %.1f MB/s (%.1f MiB/s) over %.2f s\n",
                double(received) / 1e6 / seconds, double(received) / 1048576.0 / seconds, seconds);
    std::printf("  highest buffered        %.2f MiB; sends refused %d\n", double(highestBuffered) / 1048576.0,
                refused);
    corvane::test::settle(sender.close(), 10000);
    corvane::test::settle(receiver.close(), 10000);
    return received == totalBytes ? 0 : 1;
}
