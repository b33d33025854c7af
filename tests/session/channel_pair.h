#pragma once

#include "webrtc/data_channel.h"
#include "webrtc/peer_connection.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <variant>

namespace corvane::test {

// Two real peer connections in this process, negotiated directly (no signaling server), joined
// by the data channel "data" that `offerer` creates and `answerer` is announced. ICE stays on
// loopback through CORVANE_ICE_ADDRESSES.
class ChannelPair {
public:
    ChannelPair();
    ~ChannelPair();

    // The offerer's channel exists right away (not open yet), like the host's.
    std::shared_ptr<webrtc::DataChannel> offererChannel;
    // Set when the answerer is told about the channel.
    std::shared_ptr<webrtc::DataChannel> answererChannel;

    // Negotiates and waits until both ends are open. `onAnnounced` runs the moment the answerer's
    // channel is announced, so nothing sent afterwards can be missed.
    bool connect(std::function<void(std::shared_ptr<webrtc::DataChannel>)> onAnnounced = {},
                 int timeoutMs = 20000);
    void close();

private:
    std::unique_ptr<webrtc::PeerConnection> m_offerer;
    std::unique_ptr<webrtc::PeerConnection> m_answerer;
};

// Records what arrives on a raw channel end, in order.
class ChannelRecorder : public QObject {
public:
    explicit ChannelRecorder(webrtc::DataChannel& channel);
    QList<QJsonObject> texts;   // every text message, decoded
    QList<QByteArray> binaries; // every binary message
    QList<QString> order;       // "t" of each text, "<bin>" for binaries
    qint64 binaryBytes = 0;
    int count(const QString& type) const;
};

} // namespace corvane::test
