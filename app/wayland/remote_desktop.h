#pragma once

#include "core/error.h"

#include <QFuture>
#include <QObject>
#include <QRect>
#include <QString>
#include <QVariantMap>

namespace corvane::wayland {

// Why the desktop gave no remote-desktop session: the person refused (or closed) its dialog, or
// the desktop cannot give one at all (no portal, an interface missing, a stream that never came).
enum class GrantFailure { refused, unavailable };

class RemoteDesktopError : public Error {
public:
    RemoteDesktopError(GrantFailure failure, QString message)
        : Error(std::move(message)), m_failure(failure) {}
    GrantFailure failure() const { return m_failure; }
    void raise() const override { throw *this; }
    RemoteDesktopError* clone() const override { return new RemoteDesktopError(*this); }

private:
    GrantFailure m_failure;
};

// What a started remote-desktop session gives: the monitor's picture as a PipeWire stream, and
// where input for it goes. Plain values: the native injector gets them copied over its channel.
struct RemoteDesktopGrant {
    enum class Backend { portal, mutter };
    Backend backend = Backend::portal;
    QString session;      // the session's D-Bus object: input calls go there
    QString stream;       // GNOME's own interface: the stream's object, which absolute motion names
    quint32 node = 0;     // the PipeWire node of the monitor's stream
    QRect area;           // the stream's place and size on the desktop, in logical pixels
    int pipeWireFd = -1;  // the portal's PipeWire remote (owned by the session); -1: the default one
    QString restoreToken; // a newer portal's token for starting again without its dialog

    // The argument map of "attach" on `corvane/input`.
    QVariantMap inputTarget() const;
};

// A stream's "position" and "size" (each (ii)) from its D-Bus properties, as the portal and
// GNOME's interface both describe a stream.
QRect streamArea(const QVariantMap& properties);

// One remote-desktop session with the compositor: keyboard, pointer and one monitor. Closing it
// (or destroying it) ends the grant; the desktop may end it too, which `closed` tells.
class RemoteDesktopSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Fails with RemoteDesktopError.
    virtual QFuture<RemoteDesktopGrant> start() = 0;
    virtual void close() = 0;

signals:
    void closed();
};

} // namespace corvane::wayland
