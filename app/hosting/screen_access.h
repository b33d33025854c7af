#pragma once

#include "core/display_session.h"
#include "core/error.h"

#include <QFuture>
#include <QObject>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace corvane {

class PeerSession;

// Whether someone at the computer admitted the session (consent) or nobody did (the unattended
// password).
enum class AccessMode { attended, unattended };

// The screen and input of one hosted session, as the desktop granted them.
class ScreenGrant : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Runs startAsHost of the session with this grant's capture; fails as startAsHost does.
    virtual QFuture<void> startSession(PeerSession& session) = 0;
    // The arguments of "attach" on `corvane/input`, or none where the injector needs no session
    // (an X server takes input from anyone allowed to connect).
    virtual std::optional<QVariantMap> inputTarget() const = 0;

signals:
    // The desktop ended the grant (the person stopped the sharing there).
    void ended();
};

// The desktop gave no grant: `reason` goes to the requester in "reject", the message (English)
// to the diagnostic log.
class ScreenAccessError : public Error {
public:
    ScreenAccessError(QString reason, QString message)
        : Error(std::move(message)), m_reason(std::move(reason)) {}
    const QString& reason() const { return m_reason; }
    void raise() const override { throw *this; }
    ScreenAccessError* clone() const override { return new ScreenAccessError(*this); }

private:
    QString m_reason;
};

// How this host reaches its screen and input: on an X server at once; on Wayland through the
// compositor's remote-desktop session, which the desktop's own dialog grants (or, for unattended
// access, a kept grant or GNOME's own interfaces where the person opted in).
class ScreenAccess {
public:
    virtual ~ScreenAccess() = default;

    // Asks the desktop for one session's screen and input. On X11 the future is already finished.
    // A refusal fails it with ScreenAccessError.
    virtual QFuture<std::shared_ptr<ScreenGrant>> open(AccessMode mode) = 0;
    // Whether open shows a dialog of the desktop that the person must answer.
    virtual bool asksThePerson(AccessMode mode) const = 0;
    // Whether a session nobody admits at the computer can get input.
    virtual bool unattendedPossible() const = 0;
};

// The reasons of a refusal.
inline constexpr auto screenDeclinedReason = "screen_declined";
inline constexpr auto screenUnavailableReason = "screen_unavailable";
inline constexpr auto unattendedUnavailableReason = "unattended_unavailable";

// Preference keys: the opt-in to GNOME's own interfaces for unattended sessions, and a newer
// portal's restore token (a secret: it starts a session without asking).
inline constexpr auto gnomeUnattendedPref = "wayland_gnome_unattended";
inline constexpr auto portalRestoreTokenPref = "portal_restore_token";

// The access for the running session kind.
std::unique_ptr<ScreenAccess> makeScreenAccess(DisplaySession session);

} // namespace corvane
