#include "hosting/host_service.h"

#include "core/async.h"
#include "core/crypto_utils.h"
#include "core/log.h"
#include "hosting/input_injector.h"
#include "hosting/unattended.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "webrtc/data_channel.h"
#include "webrtc/webrtc_error.h"

#include <QPointer>
#include <QTimer>

namespace corvane {

namespace {

HostService::Consent consentOf(QFuture<HostService::Consent> future) {
    if (future.isCanceled() || future.resultCount() == 0)
        return std::nullopt;
    try {
        return future.result();
    } catch (...) {
        // A failing hook gave no answer.
        return std::nullopt;
    }
}

QString failureText(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

const QString sessionEndedText = QStringLiteral("Sessione di assistenza terminata");
const QString captureFailedText = QStringLiteral("Impossibile condividere lo schermo: ");
// The refusal of a requester whose recent requests were refused or went unanswered too often.
const QString tooManyReason = QStringLiteral("too_many");

} // namespace

HostService::HostService(Signaling& signaling, UnattendedAccess& access, MethodMessenger* messenger,
                         QObject* parent, std::unique_ptr<ScreenAccess> screen)
    : QObject(parent), m_signaling(signaling), m_access(access), m_messenger(messenger),
      m_injector(std::make_unique<InputInjector>(messenger)),
      m_screen(screen ? std::move(screen) : makeScreenAccess(runningDisplaySession())),
      m_connectTimer(new QTimer(this)) {
    m_messages = m_signaling.messages.listen([this](const QJsonObject& message) { onMessage(message); });
    // A request lives on the link it came on: once that is gone (or replaced) the requester's
    // answers cannot reach us, and the server has already told the requester.
    m_registration = m_signaling.id.listen([this](const std::optional<QString>&) {
        if (m_pending) {
            log(QStringLiteral("signaling link replaced: the pending request ends"));
            clearPending();
        }
    });
    // Input dropped from here on could be the release of something held: let go of it all now,
    // or a held key repeats and a held button or modifier stays on the person's own input.
    m_control = controlEnabled.listen([this](bool on) {
        if (!on)
            m_injector->releaseAll();
    });
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        const std::shared_ptr<PeerSession> running = session.value();
        if (!running || running->state() != SessionState::connecting)
            return;
        log(QStringLiteral("the accepted session did not connect in time: it ends"));
        stop();
    });
}

HostService::~HostService() = default;

void HostService::onMessage(const QJsonObject& message) {
    const QJsonValue from = message.value(QStringLiteral("from"));
    if (!from.isString())
        return;
    // The request as it was when this message arrived: "auth" and "cancel" count only from its
    // requester, whoever else claims to answer.
    const std::shared_ptr<IncomingRequest> current = m_pending;
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == u"request") {
        onRequest(message);
    } else if (type == u"auth" && current && from.toString() == current->from) {
        onAuth(current, message.value(QStringLiteral("proof")).toString());
    } else if (type == u"cancel" && current && from.toString() == current->from) {
        clearPending();
    } else if (type == u"cancel" && session.value() && from.toString() == session.value()->peer()) {
        // Withdrawn while our accept was on its way: the server dropped that accept, and the
        // requester will never connect.
        log(QStringLiteral("the requester withdrew after the accept: the session ends"));
        stop();
    }
}

void HostService::setViewing(bool on) {
    m_viewing = on;
    if (on && m_pending)
        refusePending(m_pending, QStringLiteral("busy"), false);
}

void HostService::onRequest(const QJsonObject& message) {
    const QString from = message.value(QStringLiteral("from")).toString();
    if (session.value() || m_pending || m_viewing) {
        reject(from, QStringLiteral("busy"));
        return;
    }
    if (m_throttle.refuses(from)) {
        reject(from, tooManyReason);
        return;
    }

    auto request = std::make_shared<IncomingRequest>();
    request->from = from;
    if (const QJsonValue name = message.value(QStringLiteral("name")); name.isString())
        request->name = name.toString();
    if (const QJsonValue email = message.value(QStringLiteral("email")); email.isString())
        request->email = email.toString();
    m_pending = request;

    if (m_access.enabled() && !m_access.locked()) {
        m_nonce = randomBase64(16);
        m_signaling.send({{QStringLiteral("type"), QStringLiteral("challenge")},
                          {QStringLiteral("to"), from},
                          {QStringLiteral("salt"), m_access.salt().value_or(QString())},
                          {QStringLiteral("nonce"), *m_nonce}});
    }

    if (!onConsent) {
        onConsentAnswer(request, std::nullopt);
        return;
    }
    // A dialog that drops its promise cancels the future: whenSettled still answers.
    whenSettled(onConsent(request), this,
                [this, request](QFuture<Consent> answer) { onConsentAnswer(request, consentOf(answer)); });
}

void HostService::onConsentAnswer(const std::shared_ptr<IncomingRequest>& request, Consent answer) {
    // Settled meanwhile: accepted by password, cancelled or refused after a wrong proof.
    if (m_pending != request || m_opening)
        return;
    if (answer == true) {
        admit(request, AcceptedVia::consent);
        return;
    }
    if (answer == false || !m_nonce || m_proofUnusable) {
        // Nobody answered where the requester's correct password could not be used: say so, the
        // technician needs someone at the computer.
        const QString reason = answer.has_value() ? QStringLiteral("declined")
                               : m_proofUnusable  ? QString::fromLatin1(unattendedUnavailableReason)
                                                  : QStringLiteral("timeout");
        refusePending(request, reason, true);
        return;
    }
    // Nobody answered, but the requester may still prove the unattended password.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    m_pendingTimer = timer;
    connect(timer, &QTimer::timeout, this, [this, request] {
        if (m_pending != request)
            return;
        refusePending(request, QStringLiteral("timeout"), true);
    });
    timer->start(m_proofWait);
}

void HostService::onAuth(const std::shared_ptr<IncomingRequest>& request, const QString& proof) {
    const std::optional<QString> ownId = m_signaling.id.value();
    if (!m_nonce || !ownId || m_opening || m_proofUnusable)
        return;
    if (m_access.verify(*ownId, *m_nonce, proof, request->from)) {
        if (m_screen->unattendedPossible()) {
            admit(request, AcceptedVia::password);
        } else if (m_pendingTimer) {
            // The consent dialog is over: nobody is there to admit the session.
            refusePending(request, QString::fromLatin1(unattendedUnavailableReason), true);
        } else {
            m_proofUnusable = true;
        }
        return;
    }
    // One wrong proof ends the request: the requester has to connect again. Wrong proofs weigh
    // on the unattended lock, not on the requester.
    refusePending(request, m_access.locked() ? QStringLiteral("locked") : QStringLiteral("bad_password"),
                  false);
}

void HostService::clearPending() {
    if (m_pendingTimer) {
        m_pendingTimer->stop();
        m_pendingTimer->deleteLater();
        m_pendingTimer = nullptr;
    }
    const std::shared_ptr<IncomingRequest> request = std::exchange(m_pending, nullptr);
    m_nonce.reset();
    m_opening = false;
    m_proofUnusable = false;
    awaitingDesktop.set(false);
    // Settled last: the consent dialog closing on it may start anything, and finds no request.
    if (request)
        request->settle();
}

void HostService::refusePending(std::shared_ptr<IncomingRequest> request, const QString& reason,
                                bool counts) {
    clearPending();
    reject(request->from, reason);
    if (counts)
        m_throttle.unanswered(request->from);
}

void HostService::reject(const QString& target, const QString& reason) {
    m_signaling.send({{QStringLiteral("type"), QStringLiteral("reject")},
                      {QStringLiteral("to"), target},
                      {QStringLiteral("reason"), reason}});
}

void HostService::admit(const std::shared_ptr<IncomingRequest>& request, AcceptedVia via) {
    if (m_viewing) {
        refusePending(request, QStringLiteral("busy"), false);
        return;
    }
    const AccessMode mode = via == AcceptedVia::password ? AccessMode::unattended : AccessMode::attended;
    QFuture<std::shared_ptr<ScreenGrant>> opening = m_screen->open(mode);
    // An X server grants at once: the session starts in this same step, as it always did.
    if (opening.isFinished() && opening.resultCount() > 0) {
        accept(request, via, opening.result());
        return;
    }
    // The request stays pending while the desktop asks (a "cancel" still ends it), but proofs
    // and late consent answers no longer count.
    m_opening = true;
    if (m_pendingTimer)
        m_pendingTimer->stop();
    awaitingDesktop.set(m_screen->asksThePerson(mode));
    whenSettled(opening, this, [this, request, via](QFuture<std::shared_ptr<ScreenGrant>> done) {
        std::shared_ptr<ScreenGrant> grant;
        QString reason = QString::fromLatin1(screenUnavailableReason);
        if (const std::exception_ptr failure = failureOf(done)) {
            try {
                std::rethrow_exception(failure);
            } catch (const ScreenAccessError& error) {
                reason = error.reason();
            } catch (...) {
            }
            log(QStringLiteral("no screen grant: %1").arg(describe(failure)));
        } else if (done.resultCount() > 0) {
            grant = done.result();
        }
        // Cancelled meanwhile: the grant (if any) goes with this scope, closing its session.
        if (m_pending != request)
            return;
        if (!grant) {
            refusePending(request, reason, false);
            return;
        }
        accept(request, via, std::move(grant));
    });
}

void HostService::accept(const std::shared_ptr<IncomingRequest>& request, AcceptedVia via,
                         std::shared_ptr<ScreenGrant> grant) {
    clearPending();
    m_throttle.admitted(request->from);

    QJsonObject answer{{QStringLiteral("type"), QStringLiteral("accept")},
                       {QStringLiteral("to"), request->from}};
    if (via == AcceptedVia::password)
        answer.insert(QStringLiteral("via"), QStringLiteral("password"));
    m_signaling.send(answer);

    auto peerSession = std::make_shared<PeerSession>(PeerRole::host, request->from, m_signaling);
    PeerSession* raw = peerSession.get();
    // The session's own listeners must not keep it alive: compare by address.
    m_sessionState = peerSession->state.listen([this, raw](SessionState state) {
        if (session.value().get() != raw)
            return;
        if (state == SessionState::connected)
            m_connectTimer->stop();
        if (state == SessionState::ended)
            stop();
    });
    m_connectTimer->start(m_connectWait);

    m_activeRequest = request;
    m_startedAt = QDateTime::currentDateTime();
    controlEnabled.set(true);

    QPointer<HostService> self(this);
    auto attachInput = [self](const std::shared_ptr<SessionData>& data) {
        // A channel gone (or replaced) lets go of whatever its input held down.
        if (self)
            self->m_injector->releaseAll();
        if (!data)
            return;
        QObject::connect(&data->dataChannel(), &webrtc::DataChannel::stateChanged, self.data(),
                         [self](webrtc::DataChannelState state) {
                             if (self && state == webrtc::DataChannelState::closed)
                                 self->m_injector->releaseAll();
                         });
        data->onInput = [self](const QJsonObject& input) {
            if (self && self->controlEnabled.value())
                self->m_injector->handle(input);
        };
        // The technician sees when the person switches remote control off.
        data->setControlOffered(self->controlEnabled.value());
        self->m_controlToViewer =
            self->controlEnabled.listen([weak = std::weak_ptr<SessionData>(data)](bool on) {
                if (const auto current = weak.lock())
                    current->setControlOffered(on);
            });
    };
    m_sessionData = peerSession->data.listen(attachInput);
    attachInput(peerSession->data.value());

    m_grant = std::move(grant);
    if (const std::optional<QVariantMap> target = m_grant->inputTarget())
        m_injector->attach(*target);
    // The person ended the sharing on their desktop: the session cannot go on.
    connect(m_grant.get(), &ScreenGrant::ended, this, [this, raw] {
        if (session.value().get() == raw)
            stop();
    });

    session.set(peerSession);

    checkControlPermission(PermissionPrompt::ask);

    std::weak_ptr<PeerSession> weak = peerSession;
    m_grant->startSession(*peerSession).onFailed(this, [this, weak](const std::exception& error) {
        notice(captureFailedText + failureText(error));
        if (auto failed = weak.lock())
            failed->hangup();
    });
}

QFuture<void> HostService::stop() {
    const std::shared_ptr<PeerSession> ending = session.value();
    if (!ending)
        return QtFuture::makeReadyFuture();
    // None first, so that a second stop (the session's end reported while hanging up) finds nothing.
    session.set(nullptr);
    m_connectTimer->stop();
    m_sessionState.cancel();
    m_sessionData.cancel();
    m_controlToViewer.cancel();
    m_injector->releaseAll();
    // Released before the grant goes: the desktop's session must still take the releases.
    if (m_grant && m_grant->inputTarget())
        m_injector->detach();
    const std::shared_ptr<ScreenGrant> grant = std::exchange(m_grant, nullptr);

    // dispose() waits for the close that hangup() started.
    ending->hangup();
    Completer<void> done;
    whenSettled(ending->dispose(), this, [this, ending, grant, done](QFuture<void>) {
        notice(sessionEndedText);
        done.finish();
    });
    return done.future();
}

QFuture<void> HostService::checkControlPermission(PermissionPrompt prompt) {
    return InputInjector::hasPermission(m_messenger, prompt).then(this, [this](bool granted) {
        controlPermitted.set(granted);
    });
}

void HostService::notice(const QString& text) {
    if (onNotice)
        onNotice(text);
}

} // namespace corvane
