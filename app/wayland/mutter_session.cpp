/*
 * Obtains screen and input control from GNOME's Mutter over D-Bus. start() creates a RemoteDesktop
 * session, links a ScreenCast session to it by its ID, records a monitor and starts the pair, with
 * blocking calls in that fixed order. The grant itself comes later, when the stream signal
 * delivers a PipeWire node, or the wait times out. Failures go through fail(), which completes the
 * future with an error and closes the session. m_closed makes the teardown run once, whether it
 * was begun by the owner, a failure or the desktop.
 */
#include "wayland/mutter_session.h"

#include "core/async.h"
#include "core/log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>

namespace corvane::wayland {

namespace {

const QString remoteDesktopService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString screenCastService = QStringLiteral("org.gnome.Mutter.ScreenCast");
const QString remoteDesktopSessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
const QString screenCastSessionInterface = QStringLiteral("org.gnome.Mutter.ScreenCast.Session");
const QString streamInterface = QStringLiteral("org.gnome.Mutter.ScreenCast.Stream");
constexpr uint cursorEmbedded = 1;

const QString unavailableText = QStringLiteral("Il desktop GNOME non offre il controllo remoto");

// A blocking call: these answer at once (no dialog), and the session must exist before the next.
QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& arguments = {}) {
    // Blocks the calling thread for at most 5 seconds. A failure or timeout comes back as an error
    // message, so callers have to check the reply's type before using its arguments.
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
}

QVariant readProperty(const QString& service, const QString& path, const QString& interface,
                      const QString& name) {
    const QDBusMessage reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Properties.Get wraps its result in a D-Bus variant, which is unwrapped here. Failures above
    // return an invalid QVariant, which callers see as an empty string or map.
    return qdbus_cast<QDBusVariant>(reply.arguments().first()).variant();
}

// Turns an error reply, or one without arguments, into an empty path, which start() tests after
// each creating call.
QString pathOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qdbus_cast<QDBusObjectPath>(reply.arguments().first()).path();
}

QVariantMap mapOf(const QVariant& value) {
    QVariantMap map;
    // Qt leaves a nested a{sv} undecoded as a QDBusArgument, so it has to be streamed into the
    // map. Other values go through toMap(), which yields an empty map if they are not one.
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> map;
    else
        map = value.toMap();
    return map;
}

} // namespace

MutterSession::MutterSession(QObject* parent) : RemoteDesktopSession(parent) {}

MutterSession::~MutterSession() {
    // close() comes first because it still uses m_done to fail a pending start.
    close();
    delete m_done;
}

// Nothing here resets m_closed, so an instance serves one session: after close(), a later close()
// would return without stopping anything.
QFuture<RemoteDesktopGrant> MutterSession::start() {
    delete m_done;
    m_done = new Completer<RemoteDesktopGrant>;
    // Taken before the first call because fail() may complete it on the way; the caller then
    // receives a future that has already failed.
    const QFuture<RemoteDesktopGrant> future = m_done->future();
    QDBusConnection bus = QDBusConnection::sessionBus();
    m_session = pathOf(call(remoteDesktopService, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                            remoteDesktopService, QStringLiteral("CreateSession")));
    if (m_session.isEmpty()) {
        fail(QStringLiteral("RemoteDesktop.CreateSession failed"));
        return future;
    }
    bus.connect(remoteDesktopService, m_session, remoteDesktopSessionInterface, QStringLiteral("Closed"),
                this, SLOT(onClosed()));
    // Passing this ID below binds the screen cast to the remote-desktop session, which is why a
    // single Start and a single Stop on the latter are enough for both.
    const QString id = readProperty(remoteDesktopService, m_session, remoteDesktopSessionInterface,
                                    QStringLiteral("SessionId"))
                           .toString();
    m_screenCast = pathOf(call(screenCastService, QStringLiteral("/org/gnome/Mutter/ScreenCast"),
                               screenCastService, QStringLiteral("CreateSession"),
                               {QVariantMap{{QStringLiteral("remote-desktop-session-id"), id}}}));
    if (id.isEmpty() || m_screenCast.isEmpty()) {
        fail(QStringLiteral("ScreenCast.CreateSession failed"));
        return future;
    }
    // An empty connector records the primary monitor, the one an X host shares too.
    m_stream = pathOf(
        call(screenCastService, m_screenCast, screenCastSessionInterface, QStringLiteral("RecordMonitor"),
             {QString(), QVariantMap{{QStringLiteral("cursor-mode"), QVariant::fromValue(cursorEmbedded)}}}));
    if (m_stream.isEmpty()) {
        fail(QStringLiteral("RecordMonitor failed"));
        return future;
    }
    // Subscribed before Start, since starting is what makes Mutter announce the stream.
    bus.connect(screenCastService, m_stream, streamInterface, QStringLiteral("PipeWireStreamAdded"), this,
                SLOT(onStreamAdded(uint)));
    m_streamWait = new QTimer(this);
    m_streamWait->setSingleShot(true);
    connect(m_streamWait, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("no PipeWire stream came")); });
    // The wait begins before the blocking Start, so the time that call takes counts towards the 10
    // seconds. If Start fails, fail() reaches close(), which stops the timer.
    m_streamWait->start(streamWaitMs);
    const QDBusMessage started =
        call(remoteDesktopService, m_session, remoteDesktopSessionInterface, QStringLiteral("Start"));
    if (started.type() != QDBusMessage::ReplyMessage)
        fail(QStringLiteral("Start failed: %1").arg(started.errorMessage()));
    return future;
}

void MutterSession::onStreamAdded(uint node) {
    // Ignores a stream that arrives after the outcome is settled, such as after the timeout or
    // after an earlier stream.
    if (!m_done || m_done->isDone())
        return;
    if (m_streamWait)
        m_streamWait->stop();
    RemoteDesktopGrant grant;
    grant.backend = RemoteDesktopGrant::Backend::mutter;
    grant.session = m_session;
    grant.stream = m_stream;
    grant.node = node;
    // Parameters that cannot be read reach streamArea() as an empty map.
    grant.area = streamArea(
        mapOf(readProperty(screenCastService, m_stream, streamInterface, QStringLiteral("Parameters"))));
    // Rejects an area less than 2 pixels wide or high: 1920x1 fails, 2x2 passes.
    if (grant.area.width() < 2 || grant.area.height() < 2) {
        fail(QStringLiteral("the stream has no size"));
        return;
    }
    m_done->finish(grant);
}

// The technical detail goes to the log while the future carries the general text for the user. The
// future is completed before the teardown.
void MutterSession::fail(const QString& detail) {
    log(QStringLiteral("GNOME remote desktop: %1").arg(detail));
    if (m_done)
        m_done->fail(RemoteDesktopError(GrantFailure::unavailable, unavailableText));
    close();
}

void MutterSession::close() {
    if (m_closed)
        return;
    // Set before anything else, so that code reacting to the failed future below can call close()
    // again without repeating the teardown.
    m_closed = true;
    if (m_streamWait)
        m_streamWait->stop();
    // Ends a start() that is still waiting. This also runs after a grant was delivered, so the
    // completer has to tolerate a failure once it is done.
    if (m_done)
        m_done->fail(RemoteDesktopError(GrantFailure::unavailable, unavailableText));
    if (m_session.isEmpty())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Unsubscribed before Stop, so that ending the session ourselves is not reported through
    // closed().
    bus.disconnect(remoteDesktopService, m_session, remoteDesktopSessionInterface, QStringLiteral("Closed"),
                   this, SLOT(onClosed()));
    if (!m_stream.isEmpty())
        bus.disconnect(screenCastService, m_stream, streamInterface, QStringLiteral("PipeWireStreamAdded"),
                       this, SLOT(onStreamAdded(uint)));
    // Sent without waiting for the answer, which lets the destructor use this path without
    // blocking.
    bus.asyncCall(QDBusMessage::createMethodCall(remoteDesktopService, m_session,
                                                 remoteDesktopSessionInterface, QStringLiteral("Stop")));
}

// Reached when the desktop ends the session. The state is torn down before closed() is emitted, so
// a listener finds the session already closed.
void MutterSession::onClosed() {
    if (m_closed)
        return;
    close();
    emit closed();
}

// Checks that both names have an owner on the bus; no session is created, so start() can still
// fail. Without a bus connection the interface is null and the answer is false.
bool mutterRemoteDesktopAvailable() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(remoteDesktopService).value() &&
           bus->isServiceRegistered(screenCastService).value();
}

} // namespace corvane::wayland
