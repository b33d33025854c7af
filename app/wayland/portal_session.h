#pragma once

#include "wayland/remote_desktop.h"

#include <QFuture>
#include <QString>

namespace corvane::wayland {

// A remote-desktop session through the XDG desktop portal: RemoteDesktop for keyboard and
// pointer with ScreenCast's one monitor (cursor drawn in) on the same session. Starting it shows
// the desktop's own dialog, unless a restore token from an earlier grant lets a portal that
// keeps grants (RemoteDesktop version 2 or later) skip it.
class PortalSession : public RemoteDesktopSession {
    Q_OBJECT
public:
    struct Options {
        // Ask the portal to keep the grant (version 2 or later only) and start from this token.
        bool persist = false;
        QString restoreToken;
    };

    explicit PortalSession(Options options, QObject* parent = nullptr);
    ~PortalSession() override;

    QFuture<RemoteDesktopGrant> start() override;
    void close() override;

private slots:
    void onClosed();

private:
    Options m_options;
    QString m_session;
    int m_fd = -1;
    bool m_closed = false;
};

// The version of the portal's RemoteDesktop interface; 0 when no portal offers it. Starts the
// portal when it is not running yet.
QFuture<uint> portalRemoteDesktopVersion();

} // namespace corvane::wayland
