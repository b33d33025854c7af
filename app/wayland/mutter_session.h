#pragma once

#include "core/async.h"
#include "wayland/remote_desktop.h"

#include <QFuture>
#include <QString>

class QTimer;

namespace corvane::wayland {

// A remote-desktop session through GNOME's own interfaces (org.gnome.Mutter.RemoteDesktop with
// org.gnome.Mutter.ScreenCast on the primary monitor). They show no dialog at all, which is what
// unattended access needs where the portal cannot keep a grant; the person opts in to it in the
// settings.
class MutterSession : public RemoteDesktopSession {
    Q_OBJECT
public:
    explicit MutterSession(QObject* parent = nullptr);
    ~MutterSession() override;

    QFuture<RemoteDesktopGrant> start() override;
    void close() override;

    // How long the stream may take to appear once the session started.
    static constexpr int streamWaitMs = 10000;

private slots:
    void onStreamAdded(uint node);
    void onClosed();

private:
    void fail(const QString& detail);
    void finishWhenReady();

    QString m_session;
    QString m_screenCast;
    QString m_stream;
    Completer<RemoteDesktopGrant>* m_done = nullptr;
    QTimer* m_streamWait = nullptr;
    bool m_closed = false;
};

// Whether GNOME's remote-desktop interfaces answer on the session bus.
bool mutterRemoteDesktopAvailable();

} // namespace corvane::wayland
