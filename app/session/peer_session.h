#pragma once

#include "core/observable.h"
#include "webrtc/types.h"
#include "webrtc/video_renderer.h"

#include "core/error.h"
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace corvane {

class Signaling;
class SessionData;

template <typename T> class Completer;

namespace webrtc {
class DataChannel;
class MediaStream;
class PeerConnection;
} // namespace webrtc

enum class SessionState { connecting, connected, ended };

// Which end of the session this installation is: the host shares its screen, the viewer watches.
enum class PeerRole { host, viewer };

// The failure of a session step the user started (screen capture); `message` is Italian, ready
// to show.
CORVANE_ERROR_CLASS(SessionError);

// One WebRTC connection with one other installation for one support session, in the host role
// (captures the screen, offers, creates the data channel) or the viewer role (answers, renders the
// video, adopts the host's channel). Negotiation runs through "signal" messages of the signaling
// link; "hangup" ends it. Once connected it does not need the signaling link: it outlives the
// link's reconnects, claiming the session back ("resume") after each registration, and ends when
// the peer hangs up (also on quitting), when the server gives up on a peer that stayed away, or
// when the peer connection fails its consent checks. Owned and disposed by whoever created it.
class PeerSession : public QObject {
    Q_OBJECT
public:
    // Subscribes to the peer's messages at once, so nothing the peer sends after construction is
    // missed.
    PeerSession(PeerRole role, QString peer, Signaling& signaling, QObject* parent = nullptr);
    ~PeerSession() override;

    // Captures the first screen, creates the connection and the data channel "data", sends the
    // offer. Fails with SessionError "Nessuno schermo disponibile per la cattura" when there is
    // no screen (before any connection exists), or with the capture's own failure.
    QFuture<void> startAsHost();
    // The same with a capture already started (`capture` holds its video track): the session owns
    // it from here and stops it when it closes. Fails with SessionError "Impossibile avviare la
    // cattura dello schermo" when the capture cannot start sending.
    QFuture<void> startAsHost(std::shared_ptr<webrtc::MediaStream> capture);
    // Prepares the renderer; the rest happens when the offer arrives.
    QFuture<void> startAsViewer();
    // Tells the peer (at most once) and closes.
    QFuture<void> hangup();
    // Closes without telling the peer and, in the viewer role, releases the renderer.
    QFuture<void> dispose();

    PeerRole role() const { return m_role; }
    bool isHost() const { return m_role == PeerRole::host; }
    // The peer connection (for its path and media figures); none before it exists and once the
    // session has closed.
    std::shared_ptr<webrtc::PeerConnection> connection() const { return m_connection; }
    const QString& peer() const { return m_peer; }

    Observable<SessionState> state{SessionState::connecting};
    // The data-channel endpoint, once a channel exists; none again after the session closed.
    Observable<std::shared_ptr<SessionData>> data;
    // Shows the remote video (viewer role only).
    webrtc::VideoRenderer renderer;

private:
    void onMessage(const QJsonObject& message);
    void handleSignal(const QJsonObject& data);
    QFuture<void> onDescription(const webrtc::SessionDescription& description);
    QFuture<void> onCandidate(const webrtc::IceCandidate& candidate);
    QFuture<void> drainPendingCandidates();
    QFuture<void> setLocalAndSignal(const webrtc::SessionDescription& description);
    void drainNext(Completer<void> done, std::shared_ptr<webrtc::PeerConnection> connection);
    void createPeerConnection();
    void attachData(std::shared_ptr<webrtc::DataChannel> channel);
    void sendSignal(const QJsonObject& data);
    QFuture<void> close();

    Signaling& m_signaling;
    const QString m_peer;
    const PeerRole m_role;
    Subscription m_subscription;
    Subscription m_registration;
    std::shared_ptr<webrtc::PeerConnection> m_connection;
    std::shared_ptr<webrtc::MediaStream> m_localStream;
    QList<webrtc::IceCandidate> m_pendingCandidates;
    bool m_remoteSet = false;
    QFuture<void> m_closing;
};

} // namespace corvane
