/*
 * Gives a hosted session its screen and input by one of two routes. The X11 side has nothing to
 * ask for and hands out a grant at once. The Wayland side picks a portal or Mutter session, starts
 * it and wraps the result in a grant that owns the session, so the grant must stay alive for as
 * long as the sharing should last. The portal's version and the stored preferences decide which
 * Wayland routes are open.
 */
#include "hosting/screen_access.h"

#include "core/async.h"
#include "core/log.h"
#include "core/preferences.h"
#include "session/peer_session.h"
#include "wayland/mutter_session.h"
#include "wayland/portal_session.h"
#include "webrtc/media_stream.h"

#include <QPointer>

namespace corvane {

namespace {

// An X server: the screen is read and input posted by anyone allowed to connect.
class X11Grant : public ScreenGrant {
public:
    QFuture<void> startSession(PeerSession& session) override { return session.startAsHost(); }
    std::optional<QVariantMap> inputTarget() const override { return std::nullopt; }
};

class X11Access : public ScreenAccess {
public:
    QFuture<std::shared_ptr<ScreenGrant>> open(AccessMode) override {
        return QtFuture::makeReadyFuture(std::shared_ptr<ScreenGrant>(std::make_shared<X11Grant>()));
    }
    bool asksThePerson(AccessMode) const override { return false; }
    bool unattendedPossible() const override { return true; }
};

// A compositor's remote-desktop session: the picture from its PipeWire stream, input to the
// session. Closing the grant closes the session.
class WaylandGrant : public ScreenGrant {
public:
    WaylandGrant(std::unique_ptr<wayland::RemoteDesktopSession> session, wayland::RemoteDesktopGrant grant)
        : m_session(std::move(session)), m_grant(std::move(grant)) {
        // Signal to signal: users of the grant hear of the end without knowing the session behind
        // it.
        connect(m_session.get(), &wayland::RemoteDesktopSession::closed, this, &ScreenGrant::ended);
    }
    // Members are destroyed after this body, so m_session is still valid here.
    ~WaylandGrant() override { m_session->close(); }

    QFuture<void> startSession(PeerSession& session) override {
        webrtc::PipeWireScreen screen;
        screen.fd = m_grant.pipeWireFd;
        screen.node = m_grant.node;
        screen.x = m_grant.area.x();
        screen.y = m_grant.area.y();
        screen.width = m_grant.area.width();
        screen.height = m_grant.area.height();
        // Capture may settle after the peer session is gone. The context argument below drops the
        // continuation in that case, and the QPointer guards the use of the session inside it.
        QPointer<PeerSession> target(&session);
        // unwrap flattens the nested future, so the caller's future finishes or fails with
        // startAsHost and not as soon as the stream exists.
        return webrtc::capturePipeWire(screen, 30.0)
            .then(&session,
                  [target](std::shared_ptr<webrtc::MediaStream> stream) {
                      return target ? target->startAsHost(std::move(stream)) : cancelledFuture();
                  })
            .unwrap();
    }
    std::optional<QVariantMap> inputTarget() const override { return m_grant.inputTarget(); }

private:
    std::unique_ptr<wayland::RemoteDesktopSession> m_session;
    wayland::RemoteDesktopGrant m_grant;
};

class WaylandAccess : public ScreenAccess {
public:
    // Until the portal answers, the version stays 0 and keepsGrants is false, so in that time
    // unattended access can come only from the GNOME opt-in.
    WaylandAccess() {
        // Asked once: the version decides whether grants can be kept for unattended sessions.
        wayland::portalRemoteDesktopVersion().then([version = m_portalVersion](uint answer) {
            *version = answer;
            log(QStringLiteral("desktop portal RemoteDesktop version %1").arg(answer));
        });
    }

    QFuture<std::shared_ptr<ScreenGrant>> open(AccessMode mode) override {
        using Result = std::shared_ptr<ScreenGrant>;
        std::unique_ptr<wayland::RemoteDesktopSession> session;
        bool viaPortal = true;
        if (mode == AccessMode::unattended) {
            // Unattended mode needs a route that shows no dialog, since nobody is there to answer
            // it. A portal of version 2 with a stored token comes first, then Mutter. A portal of
            // version 1 is passed over even if a token is stored.
            if (keepsGrants() && !restoreToken().isEmpty()) {
                session = portalSession();
            } else if (gnomeOptIn() && wayland::mutterRemoteDesktopAvailable()) {
                session = std::make_unique<wayland::MutterSession>();
                viaPortal = false;
            } else {
                return QtFuture::makeExceptionalFuture<Result>(
                    ScreenAccessError(QString::fromLatin1(unattendedUnavailableReason),
                                      QStringLiteral("unattended access on Wayland needs a portal that keeps "
                                                     "grants or the GNOME opt-in")));
            }
        } else {
            session = portalSession();
        }
        log(QStringLiteral("asking the desktop for the screen and input through %1")
                .arg(viaPortal ? QStringLiteral("the remote-desktop portal")
                               : QStringLiteral("GNOME's remote-desktop interfaces")));
        wayland::RemoteDesktopSession* raw = session.get();
        // Both handlers below need the session, which has to live while start is pending, and a
        // unique_ptr cannot be captured twice. raw is taken first because session is empty after
        // the move. Success moves the session on into the grant; after a failure it goes with the
        // holder.
        auto holder = std::make_shared<std::unique_ptr<wayland::RemoteDesktopSession>>(std::move(session));
        // Decided by route, so a start through Mutter leaves the portal's stored token alone.
        const bool persist = viaPortal && keepsGrants();
        return raw->start()
            .then([holder, persist](const wayland::RemoteDesktopGrant& grant) -> Result {
                // The token is spent by the start that used it; the next start needs the new one.
                if (persist && !grant.restoreToken.isEmpty())
                    Preferences::open()->setString(QString::fromLatin1(portalRestoreTokenPref),
                                                   grant.restoreToken);
                return std::make_shared<WaylandGrant>(std::move(*holder), grant);
            })
            .onFailed([holder](const wayland::RemoteDesktopError& error) -> Result {
                // This handler takes RemoteDesktopError only; an exception of another type passes
                // on to the caller unchanged. A refusal becomes screenDeclinedReason, and every
                // other failure screenUnavailableReason.
                const bool refused = error.failure() == wayland::GrantFailure::refused;
                throw ScreenAccessError(
                    QString::fromLatin1(refused ? screenDeclinedReason : screenUnavailableReason),
                    refused ? QStringLiteral("the person refused the desktop's sharing dialog")
                            : QStringLiteral("the desktop gave no remote-desktop session"));
            });
    }

    bool asksThePerson(AccessMode mode) const override { return mode == AccessMode::attended; }

    // Repeats the conditions under which open finds an unattended route; the two have to change
    // together. The answer can turn from false to true once the portal has reported its version.
    bool unattendedPossible() const override {
        return (keepsGrants() && !restoreToken().isEmpty()) ||
               (gnomeOptIn() && wayland::mutterRemoteDesktopAvailable());
    }

private:
    // RemoteDesktop version 2 added grants that outlive the session.
    bool keepsGrants() const { return *m_portalVersion >= 2; }
    // Read on each use and not kept in a member, because a start that persists may replace the
    // token. A missing one reads as empty, which open takes as no kept grant.
    static QString restoreToken() {
        return Preferences::open()
            ->getString(QString::fromLatin1(portalRestoreTokenPref))
            .value_or(QString());
    }
    static bool gnomeOptIn() {
        return Preferences::open()->getBool(QString::fromLatin1(gnomeUnattendedPref)).value_or(false);
    }
    // Serves both modes: an attended start passes a stored token too, or an empty one when nothing
    // has been kept yet.
    std::unique_ptr<wayland::RemoteDesktopSession> portalSession() const {
        wayland::PortalSession::Options options;
        options.persist = keepsGrants();
        if (options.persist)
            options.restoreToken = restoreToken();
        return std::make_unique<wayland::PortalSession>(options);
    }

    // Shared with the pending question, which may answer after this is gone.
    std::shared_ptr<uint> m_portalVersion = std::make_shared<uint>(0);
};

} // namespace

// Every session kind other than wayland gets the X11 access.
std::unique_ptr<ScreenAccess> makeScreenAccess(DisplaySession session) {
    if (session == DisplaySession::wayland)
        return std::make_unique<WaylandAccess>();
    return std::make_unique<X11Access>();
}

} // namespace corvane
