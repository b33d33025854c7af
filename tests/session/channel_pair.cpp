/*
 * Joins two peer connections by handing each one's descriptions and ICE candidates straight to the
 * other, then waits for both ends of the data channel to open. The constructor creates the
 * offerer's channel, connect() negotiates, and the answerer's channel appears through a signal
 * during that. A recorder can be attached to either end to log its traffic.
 */
#include "channel_pair.h"

#include "core/channel_names.h"

#include "support/futures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace corvane::test {

ChannelPair::ChannelPair()
    : m_offerer(std::make_unique<webrtc::PeerConnection>(QJsonArray{})),
      m_answerer(std::make_unique<webrtc::PeerConnection>(QJsonArray{})) {
    // Created before any offer, so that the offer already describes a data channel.
    webrtc::DataChannelInit init;
    init.protocol = QStringLiteral("sctp");
    offererChannel = m_offerer->createDataChannel(dataChannelLabel, init);
}

ChannelPair::~ChannelPair() {
    close();
}

bool ChannelPair::connect(std::function<void(std::shared_ptr<webrtc::DataChannel>)> onAnnounced,
                          int timeoutMs) {
    // Candidates can appear once a local description is set, so the handlers are in place before
    // negotiation starts. An empty candidate carries no address and is not passed on.
    QObject::connect(m_offerer.get(), &webrtc::PeerConnection::iceCandidate, m_answerer.get(),
                     [this](const webrtc::IceCandidate& c) {
                         if (!c.candidate.isEmpty())
                             m_answerer->addIceCandidate(c);
                     });
    QObject::connect(m_answerer.get(), &webrtc::PeerConnection::iceCandidate, m_offerer.get(),
                     [this](const webrtc::IceCandidate& c) {
                         if (!c.candidate.isEmpty())
                             m_offerer->addIceCandidate(c);
                     });
    QObject::connect(m_answerer.get(), &webrtc::PeerConnection::dataChannel, m_answerer.get(),
                     [this, onAnnounced](std::shared_ptr<webrtc::DataChannel> channel) {
                         // Stored before the callback runs, so the callback can already use
                         // answererChannel.
                         answererChannel = channel;
                         if (onAnnounced)
                             onAnnounced(channel);
                     });

    // The order is fixed: each description is set locally by its maker and then remotely by the
    // other side, and the answer can be made only after the offer is applied.
    auto offer = m_offerer->createOffer();
    if (!settle(offer) || !failureText(offer).isEmpty())
        return false;
    if (!settle(m_offerer->setLocalDescription(offer.result())))
        return false;
    auto applied = m_answerer->setRemoteDescription(offer.result());
    if (!settle(applied) || !failureText(applied).isEmpty())
        return false;
    auto answer = m_answerer->createAnswer();
    if (!settle(answer) || !failureText(answer).isEmpty())
        return false;
    if (!settle(m_answerer->setLocalDescription(answer.result())))
        return false;
    auto answered = m_offerer->setRemoteDescription(answer.result());
    if (!settle(answered) || !failureText(answered).isEmpty())
        return false;
    // Negotiation can finish before the channel is announced or open, so the null check comes
    // first and both ends are polled.
    return QTest::qWaitFor(
        [this] {
            return answererChannel && answererChannel->state() == webrtc::DataChannelState::open &&
                   offererChannel->state() == webrtc::DataChannelState::open;
        },
        timeoutMs);
}

// The destructor calls this again after an explicit close.
void ChannelPair::close() {
    if (m_offerer)
        settle(m_offerer->close());
    if (m_answerer)
        settle(m_answerer->close());
}

// Sees only what arrives after construction, so create it inside onAnnounced to record from the
// start.
ChannelRecorder::ChannelRecorder(webrtc::DataChannel& channel) {
    QObject::connect(&channel, &webrtc::DataChannel::textReceived, this, [this](const QString& text) {
        // Text that is not a JSON object adds an empty object and an empty entry to `order`.
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        texts.append(object);
        order.append(object.value(QStringLiteral("t")).toString());
    });
    QObject::connect(&channel, &webrtc::DataChannel::binaryReceived, this, [this](const QByteArray& bytes) {
        binaries.append(bytes);
        binaryBytes += bytes.size();
        order.append(QStringLiteral("<bin>"));
    });
}

// Passing "<bin>" counts the binary messages.
int ChannelRecorder::count(const QString& type) const {
    return int(order.count(type));
}

} // namespace corvane::test
