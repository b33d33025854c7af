#pragma once

#include "webrtc/connection_stats.h"
#include "webrtc/data_channel.h"
#include "webrtc/media_stream.h"
#include "webrtc/types.h"

#include <QFuture>
#include <QJsonArray>
#include <QList>
#include <QObject>

#include <memory>

namespace corvane::webrtc {

// One WebRTC peer connection over GStreamer's webrtcbin. Every signal is emitted on the main
// thread with copied values. The ICE servers are the signaling server's list, passed as given
// ("urls", optional "username" and "credential"); the local addresses ICE may use come from
// CORVANE_ICE_ADDRESSES when that is set.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    explicit PeerConnection(const QJsonArray& iceServers, QObject* parent = nullptr);
    ~PeerConnection() override;

    // Sends the track (a local capture) to the peer, associated with the stream.
    // Sends the local track; false when it cannot be sent (a remote, stopped or already added
    // track, a closed connection) or its capture does not start.
    bool addTrack(const std::shared_ptr<MediaStreamTrack>& track, const std::shared_ptr<MediaStream>& stream);
    std::shared_ptr<DataChannel> createDataChannel(const QString& label, const DataChannelInit& init = {});

    QFuture<SessionDescription> createOffer();
    QFuture<SessionDescription> createAnswer();
    QFuture<void> setLocalDescription(const SessionDescription& description);
    QFuture<void> setRemoteDescription(const SessionDescription& description);
    QFuture<void> addIceCandidate(const IceCandidate& candidate);
    // Ends the connection and releases the media pipeline; finishes once it is released.
    QFuture<void> close();

    PeerConnectionState connectionState() const;
    // The selected path and the media figures as webrtcbin reports them now.
    QFuture<ConnectionStats> getStats();

    // How long ICE may look for a path once both descriptions are known; past it the connection
    // reports failed instead of waiting for the peer's end of candidates, which never comes.
    static constexpr int connectDeadlineMs = 30000;

    struct Impl;

signals:
    // A local candidate; an empty candidate text marks the end of gathering.
    void iceCandidate(const corvane::webrtc::IceCandidate& candidate);
    void connectionStateChanged(corvane::webrtc::PeerConnectionState state);
    // A remote track arrived, with the streams the peer associated it with.
    void track(std::shared_ptr<corvane::webrtc::MediaStreamTrack> track,
               QList<std::shared_ptr<corvane::webrtc::MediaStream>> streams);
    // The peer opened a data channel.
    void dataChannel(std::shared_ptr<corvane::webrtc::DataChannel> channel);

private:
    std::unique_ptr<Impl> d;
};

} // namespace corvane::webrtc
