#include "session/peer_session.h"

#include "core/log.h"
#include "session/async_util.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "webrtc/data_channel.h"
#include "webrtc/media_stream.h"
#include "webrtc/peer_connection.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QPointer>

namespace corvane {

using detail::Completer;
using detail::failureOf;
using detail::whenSettled;

namespace {

const QString noScreenText = QStringLiteral("Nessuno schermo disponibile per la cattura");

QString describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QJsonValue optionalText(const std::optional<QString>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalInt(const std::optional<int>& value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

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

void closeConnection(Completer<void> done, std::shared_ptr<webrtc::PeerConnection> connection) {
    if (!connection) {
        done.finish();
        return;
    }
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
    if (tracks->isEmpty()) {
        whenSettled(stream->dispose(), loop,
                    [done, stream, connection](QFuture<void>) { closeConnection(done, connection); });
        return;
    }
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
    if (stream)
        stopTracks(done, std::make_shared<QList<std::shared_ptr<webrtc::MediaStreamTrack>>>(stream->tracks()),
                   stream, connection);
    else
        closeConnection(done, connection);
    return done.future();
}

} // namespace

PeerSession::PeerSession(bool isHost, QString peer, Signaling& signaling, QObject* parent)
    : QObject(parent), m_signaling(signaling), m_peer(std::move(peer)), m_isHost(isHost) {
    m_subscription = m_signaling.messages.listen([this](const QJsonObject& message) {
        const QJsonValue from = message.value(QStringLiteral("from"));
        if (from.isString() && from.toString() == m_peer)
            onMessage(message);
    });
}

PeerSession::~PeerSession() {
    m_subscription.cancel();
    // Normally dispose() ran first; an owner that destroys the session without it (or from a
    // state listener, before close() finished) still gets everything released, silently.
    if (auto current = data())
        current->dispose();
    if (m_connection)
        QObject::disconnect(m_connection.get(), nullptr, this, nullptr);
    if (m_connection || m_localStream)
        tearDown(std::exchange(m_localStream, nullptr), std::exchange(m_connection, nullptr));
}

QFuture<void> PeerSession::startAsHost() {
    Completer<void> done;
    const QList<webrtc::ScreenSource> sources = webrtc::screenSources();
    if (sources.isEmpty()) {
        done.fail(std::make_exception_ptr(SessionError(noScreenText)));
        return done.future();
    }
    webrtc::DisplayMediaConstraints constraints;
    constraints.sourceId = sources.first().id;
    constraints.frameRate = 30.0;
    whenSettled(webrtc::getDisplayMedia(constraints), this,
                [this, done](QFuture<std::shared_ptr<webrtc::MediaStream>> settled) {
                    if (auto error = failureOf(settled)) {
                        done.fail(error);
                        return;
                    }
                    auto stream = settled.result();
                    if (state() == SessionState::ended) {
                        // Closed while the capture started: nothing may keep running.
                        tearDown(stream, nullptr);
                        done.finish();
                        return;
                    }
                    m_localStream = stream;
                    createPeerConnection();
                    for (const auto& track : stream->tracks())
                        m_connection->addTrack(track, stream);

                    webrtc::DataChannelInit init;
                    init.ordered = true;
                    init.protocol = QStringLiteral("sctp");
                    init.negotiated = false;
                    attachData(m_connection->createDataChannel(QStringLiteral("data"), init));

                    auto connection = m_connection;
                    whenSettled(connection->createOffer(), this,
                                [this, done, connection](QFuture<webrtc::SessionDescription> offer) {
                                    if (auto error = failureOf(offer)) {
                                        done.fail(error);
                                        return;
                                    }
                                    if (state() == SessionState::ended) {
                                        done.finish();
                                        return;
                                    }
                                    const webrtc::SessionDescription description = offer.result();
                                    whenSettled(
                                        connection->setLocalDescription(description), this,
                                        [this, done, description](QFuture<void> applied) {
                                            if (auto error = failureOf(applied)) {
                                                done.fail(error);
                                                return;
                                            }
                                            if (state() != SessionState::ended)
                                                sendSignal(
                                                    {{QStringLiteral("sdp"),
                                                      QJsonObject{{QStringLiteral("sdp"), description.sdp},
                                                                  {QStringLiteral("type"),
                                                                   QStringLiteral("offer")}}}});
                                            done.finish();
                                        });
                                });
                });
    return done.future();
}

QFuture<void> PeerSession::startAsViewer() {
    if (!renderer.isInitialized() && !renderer.isDisposed())
        renderer.initialize();
    return detail::readyFuture();
}

QFuture<void> PeerSession::hangup() {
    if (state() == SessionState::ended)
        return m_closing.isValid() ? m_closing : detail::readyFuture();
    m_signaling.send({{QStringLiteral("type"), QStringLiteral("hangup")}, {QStringLiteral("to"), m_peer}});
    return close();
}

QFuture<void> PeerSession::dispose() {
    QFuture<void> closing = close();
    Completer<void> done;
    QPointer<PeerSession> self(this);
    whenSettled(closing, QCoreApplication::instance(), [self, done](QFuture<void>) {
        // The host never initialised its renderer.
        if (self && !self->m_isHost && !self->renderer.isDisposed())
            self->renderer.dispose();
        done.finish();
    });
    return done.future();
}

QFuture<void> PeerSession::close() {
    if (state() == SessionState::ended)
        return m_closing.isValid() ? m_closing : detail::readyFuture();
    QPointer<PeerSession> self(this);
    state.set(SessionState::ended);
    if (!self)
        return detail::readyFuture(); // a listener destroyed the session; its destructor released everything
    m_subscription.cancel();
    if (auto current = data()) {
        current->dispose();
        data.set(nullptr);
        if (!self)
            return detail::readyFuture();
    }
    if (m_connection)
        QObject::disconnect(m_connection.get(), nullptr, this, nullptr);
    m_pendingCandidates.clear();
    m_closing = tearDown(std::exchange(m_localStream, nullptr), std::exchange(m_connection, nullptr));
    return m_closing;
}

void PeerSession::onMessage(const QJsonObject& message) {
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("hangup")) {
        close();
    } else if (type == QLatin1String("signal")) {
        const QJsonValue data = message.value(QStringLiteral("data"));
        if (data.isObject())
            handleSignal(data.toObject());
        else
            log(QStringLiteral("signal without a data object from the peer ignored"));
    }
}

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
    description.sdp = sdp.toObject().value(QStringLiteral("sdp")).toString();
    description.type = sdp.toObject().value(QStringLiteral("type")).toString();
    // The description goes first: a candidate of the same message needs it.
    whenSettled(onDescription(description), this, [applyCandidate](QFuture<void> settled) {
        if (auto error = failureOf(settled))
            log(QStringLiteral("applying the peer's session description failed: %1").arg(describe(error)));
        applyCandidate();
    });
}

QFuture<void> PeerSession::onDescription(const webrtc::SessionDescription& description) {
    Completer<void> done;
    if (state() == SessionState::ended) {
        done.finish();
        return done.future();
    }
    if (!m_connection)
        createPeerConnection();
    auto connection = m_connection;
    whenSettled(
        connection->setRemoteDescription(description), this,
        [this, done, connection, description](QFuture<void> applied) {
            if (auto error = failureOf(applied)) {
                done.fail(error);
                return;
            }
            // Abandoned when the session closed during the wait.
            if (state() == SessionState::ended || m_connection != connection) {
                done.finish();
                return;
            }
            m_remoteSet = true;
            whenSettled(drainPendingCandidates(), this, [this, done, connection, description](QFuture<void>) {
                if (description.type != QLatin1String("offer") || state() == SessionState::ended ||
                    m_connection != connection) {
                    done.finish();
                    return;
                }
                whenSettled(connection->createAnswer(), this,
                            [this, done, connection](QFuture<webrtc::SessionDescription> answer) {
                                if (auto error = failureOf(answer)) {
                                    done.fail(error);
                                    return;
                                }
                                if (state() == SessionState::ended) {
                                    done.finish();
                                    return;
                                }
                                const webrtc::SessionDescription local = answer.result();
                                whenSettled(connection->setLocalDescription(local), this,
                                            [this, done, local](QFuture<void> set) {
                                                if (auto error = failureOf(set)) {
                                                    done.fail(error);
                                                    return;
                                                }
                                                if (state() != SessionState::ended)
                                                    sendSignal(
                                                        {{QStringLiteral("sdp"),
                                                          QJsonObject{{QStringLiteral("sdp"), local.sdp},
                                                                      {QStringLiteral("type"),
                                                                       QStringLiteral("answer")}}}});
                                                done.finish();
                                            });
                            });
            });
        });
    return done.future();
}

QFuture<void> PeerSession::drainPendingCandidates() {
    Completer<void> done;
    drainNext(done, m_connection);
    return done.future();
}

// Oldest first, each waited for; later arrivals go straight to the connection because the remote
// description is already set, so the list only shrinks here.
void PeerSession::drainNext(detail::Completer<void> done,
                            std::shared_ptr<webrtc::PeerConnection> connection) {
    if (state() == SessionState::ended || m_connection != connection || m_pendingCandidates.isEmpty()) {
        done.finish();
        return;
    }
    const webrtc::IceCandidate candidate = m_pendingCandidates.takeFirst();
    whenSettled(connection->addIceCandidate(candidate), this, [this, done, connection](QFuture<void> added) {
        if (auto error = failureOf(added))
            log(QStringLiteral("adding a queued ICE candidate failed: %1").arg(describe(error)));
        drainNext(done, connection);
    });
}

QFuture<void> PeerSession::onCandidate(const webrtc::IceCandidate& candidate) {
    if (!m_remoteSet || !m_connection) {
        m_pendingCandidates.append(candidate);
        return detail::readyFuture();
    }
    Completer<void> done;
    whenSettled(m_connection->addIceCandidate(candidate), this, [done](QFuture<void> added) {
        if (auto error = failureOf(added))
            log(QStringLiteral("adding an ICE candidate failed: %1").arg(describe(error)));
        done.finish();
    });
    return done.future();
}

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
                switch (connectionState) {
                case webrtc::PeerConnectionState::failed:
                case webrtc::PeerConnectionState::closed:
                    hangup();
                    break;
                case webrtc::PeerConnectionState::connected:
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
                if (!streams.isEmpty() && !renderer.isDisposed())
                    renderer.setSrcObject(streams.first());
            });
    connect(connection, &webrtc::PeerConnection::dataChannel, this,
            [this](std::shared_ptr<webrtc::DataChannel> channel) { attachData(std::move(channel)); });
}

void PeerSession::attachData(std::shared_ptr<webrtc::DataChannel> channel) {
    if (!channel || state() == SessionState::ended)
        return;
    auto previous = data();
    data.set(std::make_shared<SessionData>(std::move(channel)));
    if (previous)
        previous->dispose();
}

void PeerSession::sendSignal(const QJsonObject& data) {
    m_signaling.send({{QStringLiteral("type"), QStringLiteral("signal")},
                      {QStringLiteral("to"), m_peer},
                      {QStringLiteral("data"), data}});
}

} // namespace corvane
