/*
 * Negotiates one WebRTC connection over relayed "signal" messages and keeps the session going
 * until one side ends it. The host goes from capture through tracks and data channel to an offer;
 * the viewer's work starts when that offer reaches handleSignal(), which leads to the connection,
 * the early candidates and the answer. Both roles meet in setLocalAndSignal(). close() sets
 * `ended` before it releases anything, so asynchronous steps test the state again after a wait.
 * Stream and connection are then handed to tearDown(), which no longer needs the session.
 */
#include "session/peer_session.h"

#include "core/async.h"
#include "core/channel_names.h"
#include "core/log.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "webrtc/data_channel.h"
#include "webrtc/media_stream.h"
#include "webrtc/peer_connection.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QPointer>

namespace corvane {

namespace {

const QString noScreenText = QStringLiteral("Nessuno schermo disponibile per la cattura");
const QString captureNotStartedText = QStringLiteral("Impossibile avviare la cattura dello schermo");

// An absent value is sent as JSON null, so the key stays in the message. candidateFrom() on the
// other side tests for the type and leaves the field unset on null, which brings the optional back
// as it was.
QJsonValue optionalText(const std::optional<QString>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalInt(const std::optional<int>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// A missing or non-string "candidate" gives an empty string. The other two fields are set only
// when their JSON type fits, so index 0 stays distinct from no index.
webrtc::IceCandidate candidateFrom(const QJsonObject& object) {
    webrtc::IceCandidate candidate;
    candidate.candidate = object.value(QStringLiteral("candidate")).toString();
    const QJsonValue mid = object.value(QStringLiteral("sdpMid"));
    if (mid.isString())
        candidate.sdpMid = mid.toString();
    const QJsonValue index = object.value(QStringLiteral("sdpMLineIndex"));
    if (index.isDouble())
        candidate.sdpMLineIndex = index.toInt();
    return candidate;
}

// Last stage of the teardown. A failed close is logged and `done` still finishes, so nobody
// waiting on the teardown is left hanging or has to handle an error.
void closeConnection(Completer<void> done, std::shared_ptr<webrtc::PeerConnection> connection) {
    if (!connection) {
        done.finish();
        return;
    }
    // The application object is the context, not the session, which may be gone by then. The
    // callback's copy of `connection` keeps it alive until its close has settled.
    whenSettled(connection->close(), QCoreApplication::instance(), [done, connection](QFuture<void> settled) {
        if (auto error = failureOf(settled))
            log(QStringLiteral("closing the peer connection failed: %1").arg(describe(error)));
        done.finish();
    });
}

// One track after the other, each waited for, then the stream itself, then the connection.
void stopTracks(Completer<void> done,
                std::shared_ptr<QList<std::shared_ptr<webrtc::MediaStreamTrack>>> tracks,
                std::shared_ptr<webrtc::MediaStream> stream,
                std::shared_ptr<webrtc::PeerConnection> connection) {
    QObject* loop = QCoreApplication::instance();
    // End of the recursion. With tracks A and B the order is stop A, stop B, dispose the stream,
    // close the connection. The outcome of a stop or dispose is not looked at, so one failing
    // track does not keep the rest running.
    if (tracks->isEmpty()) {
        whenSettled(stream->dispose(), loop,
                    [done, stream, connection](QFuture<void>) { closeConnection(done, connection); });
        return;
    }
    // Taking the track off the shared list is what moves the recursion forward; the callback then
    // holds the track until its stop has settled.
    auto track = tracks->takeFirst();
    whenSettled(track->stop(), loop, [done, tracks, stream, connection, track](QFuture<void>) {
        stopTracks(done, tracks, stream, connection);
    });
}

// Stops the capture and releases the connection. Holds its own references, so it completes even
// when the session object is destroyed meanwhile.
QFuture<void> tearDown(std::shared_ptr<webrtc::MediaStream> stream,
                       std::shared_ptr<webrtc::PeerConnection> connection) {
    Completer<void> done;
    // The tracks are put in a list of their own because stopTracks() empties it. Without a local
    // stream, as in the viewer role, only the connection is left to close.
    if (stream)
        stopTracks(done, std::make_shared<QList<std::shared_ptr<webrtc::MediaStreamTrack>>>(stream->tracks()),
                   stream, connection);
    else
        closeConnection(done, connection);
    return done.future();
}

} // namespace

PeerSession::PeerSession(PeerRole role, QString peer, Signaling& signaling, QObject* parent)
    : QObject(parent), m_signaling(signaling), m_peer(std::move(peer)), m_role(role) {
    m_subscription = m_signaling.messages.listen([this](const QJsonObject& message) {
        const QJsonValue from = message.value(QStringLiteral("from"));
        // The signaling object is shared, so messages from other senders are dropped here, before
        // their type is even looked at.
        if (from.isString() && from.toString() == m_peer)
            onMessage(message);
    });
    // The media and data go peer to peer: a signaling outage leaves the session running. After
    // registering again, claim it back, so the server relays between the two again even when it
    // was restarted meanwhile and forgot the pairing (a claim it still knows changes nothing).
    m_registration = m_signaling.id.listen([this](const std::optional<QString>& id) {
        // An empty id means that no registration is in place, so there is nothing to claim yet.
        if (!id || state() == SessionState::ended)
            return;
        m_signaling.send(
            {{QStringLiteral("type"), QStringLiteral("resume")},
             {QStringLiteral("to"), m_peer},
             {QStringLiteral("role"), isHost() ? QStringLiteral("host") : QStringLiteral("viewer")}});
    });
    // A program that quits tells the peer at once rather than leaving it to wait for the server's
    // grace or the peer connection's consent check.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        if (state() == SessionState::ended)
            return;
        m_signaling.send(
            {{QStringLiteral("type"), QStringLiteral("hangup")}, {QStringLiteral("to"), m_peer}});
        // The event loop is about to end, so a message still waiting in a queue might not get
        // written without this.
        m_signaling.flush();
    });
}

PeerSession::~PeerSession() {
    m_subscription.cancel();
    m_registration.cancel();
    // Normally dispose() ran first; an owner that destroys the session without it (or from a
    // state listener, before close() finished) still gets everything released, silently.
    if (auto current = data())
        current->dispose();
    // The connection can outlive this object, since tearDown() holds it. QObject's own destructor
    // would cut these connections only after the members used by the handlers are destroyed.
    if (m_connection)
        QObject::disconnect(m_connection.get(), nullptr, this, nullptr);
    // After close() both pointers are null and this is skipped. Otherwise the teardown runs on by
    // itself and its future is dropped.
    if (m_connection || m_localStream)
        tearDown(std::exchange(m_localStream, nullptr), std::exchange(m_connection, nullptr));
}

// Resolves only after the offer has been handed to signaling: unwrap() flattens the future of the
// inner startAsHost() into this one. With `this` as context the continuation does not run on a
// destroyed session.
QFuture<void> PeerSession::startAsHost() {
    const QList<webrtc::ScreenSource> sources = webrtc::screenSources();
    if (sources.isEmpty())
        return QtFuture::makeExceptionalFuture(SessionError(noScreenText));
    webrtc::DisplayMediaConstraints constraints;
    constraints.sourceId = sources.first().id;
    constraints.frameRate = 30.0;
    return webrtc::getDisplayMedia(constraints)
        .then(this,
              [this](std::shared_ptr<webrtc::MediaStream> stream) { return startAsHost(std::move(stream)); })
        .unwrap();
}

QFuture<void> PeerSession::startAsHost(std::shared_ptr<webrtc::MediaStream> capture) {
    if (state() == SessionState::ended) {
        // Closed while the capture started: nothing may keep running.
        tearDown(std::move(capture), nullptr);
        return cancelledFuture();
    }
    // From here the stream belongs to the session. When a later step fails, stream and connection
    // stay in the members, and close() or the destructor releases them, so the caller still has to
    // dispose of the session.
    m_localStream = std::move(capture);
    createPeerConnection();
    const auto tracks = m_localStream->tracks();
    if (tracks.isEmpty())
        return QtFuture::makeExceptionalFuture(SessionError(captureNotStartedText));
    // Tracks go in before createOffer(), because the offer describes only what the connection
    // holds at that moment.
    for (const auto& track : tracks)
        if (!m_connection->addTrack(track, m_localStream))
            return QtFuture::makeExceptionalFuture(SessionError(captureNotStartedText));

    // The channel is also created before the offer, so one negotiation covers video and data.
    // Order matters to the file transfer, whose binary pieces belong between their "file" and
    // "file-end" messages.
    webrtc::DataChannelInit init;
    init.ordered = true;
    init.protocol = QStringLiteral("sctp");
    // Not negotiated by hand: WebRTC announces the channel to the peer, which receives it through
    // the dataChannel signal connected in createPeerConnection().
    init.negotiated = false;
    attachData(m_connection->createDataChannel(dataChannelLabel, init));
    return m_connection->createOffer()
        .then(this, [this](const webrtc::SessionDescription& offer) { return setLocalAndSignal(offer); })
        .unwrap();
}

// Used for the host's offer and the viewer's answer alike. The description is sent only after it
// was applied locally, so the peer's reply cannot arrive while this side still lacks its own half.
QFuture<void> PeerSession::setLocalAndSignal(const webrtc::SessionDescription& description) {
    if (state() == SessionState::ended || !m_connection)
        return cancelledFuture();
    return m_connection->setLocalDescription(description).then(this, [this, description] {
        if (state() != SessionState::ended)
            sendSignal({{QStringLiteral("sdp"), QJsonObject{{QStringLiteral("sdp"), description.sdp},
                                                            {QStringLiteral("type"), description.type}}}});
    });
}

QFuture<void> PeerSession::startAsViewer() {
    // A second call leaves a running renderer alone, and a disposed one is not brought back.
    if (!renderer.isInitialized() && !renderer.isDisposed())
        renderer.initialize();
    return QtFuture::makeReadyFuture();
}

QFuture<void> PeerSession::hangup() {
    // m_closing becomes valid only once close() has stored it. A state listener that calls in
    // while `ended` is being announced therefore gets a finished future.
    if (state() == SessionState::ended)
        return m_closing.isValid() ? m_closing : QtFuture::makeReadyFuture();
    // Has to come before close(): once the state is `ended`, the test above returns early, which
    // is also what limits this to one message.
    m_signaling.send({{QStringLiteral("type"), QStringLiteral("hangup")}, {QStringLiteral("to"), m_peer}});
    return close();
}

// The renderer is released only after the teardown has settled. `self` covers a session destroyed
// during that wait; `done` finishes either way.
QFuture<void> PeerSession::dispose() {
    QFuture<void> closing = close();
    Completer<void> done;
    QPointer<PeerSession> self(this);
    whenSettled(closing, QCoreApplication::instance(), [self, done](QFuture<void>) {
        // The host never initialised its renderer.
        if (self && !self->isHost() && !self->renderer.isDisposed())
            self->renderer.dispose();
        done.finish();
    });
    return done.future();
}

QFuture<void> PeerSession::close() {
    if (state() == SessionState::ended)
        return m_closing.isValid() ? m_closing : QtFuture::makeReadyFuture();
    QPointer<PeerSession> self(this);
    // Set before any release, so a listener that calls close() again returns at once and pending
    // continuations see that they must stop. The listener may also delete the session, hence the
    // test of `self` before any member is touched.
    state.set(SessionState::ended);
    if (!self)
        return QtFuture::makeReadyFuture(); // a listener destroyed the session; its destructor released
                                            // everything
    m_subscription.cancel();
    m_registration.cancel();
    // `current` keeps the endpoint alive while it is disposed and while listeners hear that `data`
    // is now empty. Those listeners may destroy the session too, so `self` is tested again.
    if (auto current = data()) {
        current->dispose();
        data.set(nullptr);
        if (!self)
            return QtFuture::makeReadyFuture();
    }
    // From here on the closing connection can no longer call back into the session with
    // candidates, tracks or state changes.
    if (m_connection)
        QObject::disconnect(m_connection.get(), nullptr, this, nullptr);
    m_pendingCandidates.clear();
    // The members are emptied before the asynchronous part begins, so connection() returns null at
    // once while tearDown() works on its own references.
    m_closing = tearDown(std::exchange(m_localStream, nullptr), std::exchange(m_connection, nullptr));
    return m_closing;
}

void PeerSession::onMessage(const QJsonObject& message) {
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("hangup")) {
        // Uses close() and not hangup(), so the peer's hangup is not answered with another one.
        close();
    } else if (type == QLatin1String("signal")) {
        const QJsonValue data = message.value(QStringLiteral("data"));
        if (data.isObject())
            handleSignal(data.toObject());
        else
            log(QStringLiteral("signal without a data object from the peer ignored"));
    }
}

// A message may hold a description, a candidate or both. A candidate alone is applied at once; one
// that comes with a description waits until that has been dealt with. The lambda copies the
// candidate because it may run long after `data` is gone.
void PeerSession::handleSignal(const QJsonObject& data) {
    QPointer<PeerSession> self(this);
    const QJsonValue candidate = data.value(QStringLiteral("candidate"));
    auto applyCandidate = [self, candidate] {
        if (!self || self->state() == SessionState::ended || !candidate.isObject())
            return;
        self->onCandidate(candidateFrom(candidate.toObject()));
    };
    const QJsonValue sdp = data.value(QStringLiteral("sdp"));
    if (!sdp.isObject()) {
        applyCandidate();
        return;
    }
    webrtc::SessionDescription description;
    // Fields that are missing or not strings become empty. An empty type is not "offer", so no
    // answer is created for it.
    description.sdp = sdp.toObject().value(QStringLiteral("sdp")).toString();
    description.type = sdp.toObject().value(QStringLiteral("type")).toString();
    // The description goes first: a candidate of the same message needs it, even when applying
    // the description failed.
    onDescription(description)
        .onFailed(this,
                  [](const std::exception& error) {
                      log(QStringLiteral("applying the peer's session description failed: %1")
                              .arg(QString::fromUtf8(error.what())));
                  })
        .then(this, applyCandidate);
}

// Applies the remote description, then the candidates that came too early, and for an offer
// creates and sends the answer. Example: candidates A and B arrive before the offer and are
// queued; once the offer is set, A is added, then B, and only then createAnswer() runs.
QFuture<void> PeerSession::onDescription(const webrtc::SessionDescription& description) {
    if (state() == SessionState::ended)
        return cancelledFuture();
    // The viewer gets its connection here, with the first offer. The host made its own in
    // startAsHost() and sees only the answer arrive.
    if (!m_connection)
        createPeerConnection();
    // The answer must come from the connection that took the offer, and close() may clear
    // m_connection during the waits.
    auto connection = m_connection;
    // Each step stops the chain when the session closed during the wait.
    QFuture<void> applied = connection->setRemoteDescription(description)
                                .then(this,
                                      [this] {
                                          if (state() == SessionState::ended)
                                              return cancelledFuture();
                                          // Set before draining, so a candidate that arrives
                                          // during the drain is not appended to the queue being
                                          // emptied.
                                          m_remoteSet = true;
                                          return drainPendingCandidates();
                                      })
                                .unwrap();
    // An answer completes the exchange, so the host's side stops here.
    if (description.type != QLatin1String("offer"))
        return applied;
    return applied
        .then(this,
              [this, connection]() -> QFuture<webrtc::SessionDescription> {
                  if (state() == SessionState::ended)
                      return cancelledFuture<webrtc::SessionDescription>();
                  return connection->createAnswer();
              })
        .unwrap()
        .then(this, [this](const webrtc::SessionDescription& answer) { return setLocalAndSignal(answer); })
        .unwrap();
}

QFuture<void> PeerSession::drainPendingCandidates() {
    Completer<void> done;
    drainNext(done, m_connection);
    return done.future();
}

// Oldest first, each waited for; later arrivals go straight to the connection because the remote
// description is already set, so the list only shrinks here.
void PeerSession::drainNext(Completer<void> done, std::shared_ptr<webrtc::PeerConnection> connection) {
    // Stops on a closed session, on a connection that is no longer the current one (close() clears
    // it) or on an empty queue. `done` finishes in each case, since onDescription() waits for it.
    if (state() == SessionState::ended || m_connection != connection || m_pendingCandidates.isEmpty()) {
        done.finish();
        return;
    }
    const webrtc::IceCandidate candidate = m_pendingCandidates.takeFirst();
    // A candidate that fails is logged and the next one is tried: others may still give a working
    // path.
    whenSettled(connection->addIceCandidate(candidate), this, [this, done, connection](QFuture<void> added) {
        if (auto error = failureOf(added))
            log(QStringLiteral("adding a queued ICE candidate failed: %1").arg(describe(error)));
        drainNext(done, connection);
    });
}

QFuture<void> PeerSession::onCandidate(const webrtc::IceCandidate& candidate) {
    // Candidates are signaled as they are found and can overtake the description, while WebRTC
    // accepts them only once a remote description is set. Until then they wait for
    // drainPendingCandidates().
    if (!m_remoteSet || !m_connection) {
        m_pendingCandidates.append(candidate);
        return QtFuture::makeReadyFuture();
    }
    // Failures are logged and absorbed, so the returned future finishes normally.
    Completer<void> done;
    whenSettled(m_connection->addIceCandidate(candidate), this, [done](QFuture<void> added) {
        if (auto error = failureOf(added))
            log(QStringLiteral("adding an ICE candidate failed: %1").arg(describe(error)));
        done.finish();
    });
    return done.future();
}

// Does nothing when a connection exists, so host and viewer paths can both call it. The signals
// are connected before any description is applied, so no early candidate, track or channel is
// missed.
void PeerSession::createPeerConnection() {
    if (m_connection)
        return;
    m_connection = std::make_shared<webrtc::PeerConnection>(m_signaling.iceServers());
    auto* connection = m_connection.get();
    connect(connection, &webrtc::PeerConnection::iceCandidate, this,
            [this](const webrtc::IceCandidate& candidate) {
                if (candidate.candidate.isEmpty() || state() == SessionState::ended)
                    return; // the end of gathering is not announced
                sendSignal(
                    {{QStringLiteral("candidate"),
                      QJsonObject{{QStringLiteral("candidate"), candidate.candidate},
                                  {QStringLiteral("sdpMid"), optionalText(candidate.sdpMid)},
                                  {QStringLiteral("sdpMLineIndex"), optionalInt(candidate.sdpMLineIndex)}}}});
            });
    connect(connection, &webrtc::PeerConnection::connectionStateChanged, this,
            [this](webrtc::PeerConnectionState connectionState) {
                // `failed` and `closed` end the session and tell the peer through signaling, which
                // may still work. Other states, such as a passing disconnection that ICE can
                // recover from, leave it running.
                switch (connectionState) {
                case webrtc::PeerConnectionState::failed:
                case webrtc::PeerConnectionState::closed:
                    hangup();
                    break;
                case webrtc::PeerConnectionState::connected:
                    // `ended` is final: a late `connected` must not revive the session.
                    if (state() != SessionState::ended)
                        state.set(SessionState::connected);
                    break;
                default:
                    break;
                }
            });
    connect(connection, &webrtc::PeerConnection::track, this,
            [this](std::shared_ptr<webrtc::MediaStreamTrack>,
                   QList<std::shared_ptr<webrtc::MediaStream>> streams) {
                // The renderer shows a stream, not a single track, so a track announced without
                // one is passed over.
                if (!streams.isEmpty() && !renderer.isDisposed())
                    renderer.setSrcObject(streams.first());
            });
    connect(connection, &webrtc::PeerConnection::dataChannel, this,
            [this](std::shared_ptr<webrtc::DataChannel> channel) { attachData(std::move(channel)); });
}

void PeerSession::attachData(std::shared_ptr<webrtc::DataChannel> channel) {
    if (!channel || state() == SessionState::ended)
        return;
    // Listeners of `data` switch to the new endpoint before the old one is disposed, so they are
    // not left with a dead one in between. `previous` keeps the old object alive until then.
    auto previous = data();
    data.set(std::make_shared<SessionData>(std::move(channel)));
    if (previous)
        previous->dispose();
}

// Wraps a description or candidate in the envelope that the peer's onMessage() unpacks; "to" names
// the receiver for the relay.
void PeerSession::sendSignal(const QJsonObject& data) {
    m_signaling.send({{QStringLiteral("type"), QStringLiteral("signal")},
                      {QStringLiteral("to"), m_peer},
                      {QStringLiteral("data"), data}});
}

} // namespace corvane
