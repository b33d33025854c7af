#pragma once

#include "core/observable.h"
#include "core/one_shot.h"
#include "hosting/input_injector.h"
#include "hosting/request_throttle.h"
#include "hosting/screen_access.h"

#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace corvane {

class MethodMessenger;
class PeerSession;
class Signaling;
class UnattendedAccess;

// One connection request waiting for an answer.
struct IncomingRequest {
    QString from;                 // the requester's ID
    std::optional<QString> name;  // the requester's device name, as the server sent it
    std::optional<QString> email; // the requester's account e-mail, as the server sent it
    // Completed once when the request stops being pending, whatever the outcome; the consent
    // dialog closes itself without an answer then.
    OneShot settled;

    void settle() { settled.complete(); }
};

// The host side: answers connection requests ("busy" while a session runs, a request is pending
// or this installation is viewing another; "too_many" to a requester refused too often lately),
// challenges the requester for the unattended-access password when one is set, asks the local
// user through the consent hook, answers "accept" or "reject" with a reason, and runs the
// host-role session whose input it hands to the injector while remote control is on. A pending
// request ends with the signaling link it came on; an accepted one that does not connect within
// the connect wait ends too. One instance lives for the whole process.
class HostService : public QObject {
    Q_OBJECT
public:
    // How a request was accepted: by the local user (or nobody objecting) or by the unattended
    // password, which the "accept" message says.
    enum class AcceptedVia { consent, password };
    // What the consent hook yields: true accept, false decline, none no answer.
    using Consent = std::optional<bool>;
    using ConsentHook = std::function<QFuture<Consent>(std::shared_ptr<IncomingRequest>)>;
    using NoticeHook = std::function<void(const QString&)>;

    static constexpr std::chrono::milliseconds defaultProofWait{120000};
    // How long an accepted session may take to connect before it is given up: the requester may
    // have withdrawn while the accept was on its way, and then nothing ever arrives.
    static constexpr std::chrono::milliseconds defaultConnectWait{45000};

    // `messenger` carries the injector's calls to the program hosting the application; `screen`
    // reaches the screen and input (by default the one for the running desktop session).
    HostService(Signaling& signaling, UnattendedAccess& access, MethodMessenger* messenger,
                QObject* parent = nullptr, std::unique_ptr<ScreenAccess> screen = {});
    ~HostService() override;

    // Ends the running session: hangs it up, disposes it, then tells the user once.
    QFuture<void> stop();
    // controlPermitted ← whether input may be posted; PermissionPrompt::ask lets the system ask
    // the user.
    QFuture<void> checkControlPermission(PermissionPrompt prompt = PermissionPrompt::silent);

    // How long a request whose consent gave no answer waits for an unattended proof.
    void setProofWait(std::chrono::milliseconds wait) { m_proofWait = wait; }
    // How long an accepted session may take to connect; applies from the next accept.
    void setConnectWait(std::chrono::milliseconds wait) { m_connectWait = wait; }

    // Whether this installation is itself connected to another as a viewer (set by the home
    // page). Starting to view refuses the pending request as busy.
    void setViewing(bool on);
    bool viewing() const { return m_viewing; }

    // Who has been refused too often lately.
    RequestThrottle& throttle() { return m_throttle; }

    // The request the running session was accepted from, and when; kept after the session ends.
    std::shared_ptr<IncomingRequest> activeRequest() const { return m_activeRequest; }
    std::optional<QDateTime> startedAt() const { return m_startedAt; }
    // The request waiting for an answer, if any.
    std::shared_ptr<IncomingRequest> pending() const { return m_pending; }

    InputInjector& injector() { return *m_injector; }

    Observable<std::shared_ptr<PeerSession>> session; // the running host session
    // The remote-control switch; true at each accept. Switching it off lets go of every key and
    // button the technician holds and drops later input.
    Observable<bool> controlEnabled{true};
    Observable<bool> controlPermitted{true}; // last answer of checkControlPermission
    // True while the desktop's own sharing dialog waits for the person (Wayland), after they
    // accepted the request: the home page says what to do there.
    Observable<bool> awaitingDesktop{false};

    // Set by the home page. onConsent may take any time; it is called at most once per request
    // and its answer counts only while that request is still pending. Absent: no answer.
    ConsentHook onConsent;
    NoticeHook onNotice;

private:
    void onMessage(const QJsonObject& message);
    void onRequest(const QJsonObject& message);
    void onConsentAnswer(const std::shared_ptr<IncomingRequest>& request, Consent answer);
    void onAuth(const std::shared_ptr<IncomingRequest>& request, const QString& proof);
    void clearPending();
    // Ends the pending request with a refusal; `counts` says whether it weighs on the requester.
    void refusePending(std::shared_ptr<IncomingRequest> request, const QString& reason, bool counts);
    void reject(const QString& target, const QString& reason);
    void admit(const std::shared_ptr<IncomingRequest>& request, AcceptedVia via);
    void accept(const std::shared_ptr<IncomingRequest>& request, AcceptedVia via,
                std::shared_ptr<ScreenGrant> grant);
    void notice(const QString& text);

    Signaling& m_signaling;
    UnattendedAccess& m_access;
    MethodMessenger* m_messenger;
    std::unique_ptr<InputInjector> m_injector;
    std::unique_ptr<ScreenAccess> m_screen;
    Subscription m_messages;

    std::shared_ptr<IncomingRequest> m_pending;
    std::optional<QString> m_nonce;
    QTimer* m_pendingTimer = nullptr;
    std::chrono::milliseconds m_proofWait = defaultProofWait;
    std::chrono::milliseconds m_connectWait = defaultConnectWait;
    bool m_viewing = false;
    RequestThrottle m_throttle;
    Subscription m_registration;
    Subscription m_control;
    // The pending request's desktop grant is being asked for: proofs no longer count.
    bool m_opening = false;
    // A correct proof came for the pending request, but this desktop cannot host a session
    // nobody admits: only the person's consent can still let the requester in.
    bool m_proofUnusable = false;

    std::shared_ptr<IncomingRequest> m_activeRequest;
    std::optional<QDateTime> m_startedAt;
    std::shared_ptr<ScreenGrant> m_grant; // the running session's screen and input
    Subscription m_sessionState;
    Subscription m_sessionData;
    Subscription m_controlToViewer;
    QTimer* m_connectTimer; // from the accept until the session connects
};

} // namespace corvane
