/*
 * Obtains screen and input control through the XDG desktop portal. PortalSession::start() chains
 * asynchronous requests: create a session, select devices, select sources, start, and finally open
 * the PipeWire connection. Each request is a PortalRequest object that lives until its Response
 * signal or a call error completes its future. An error thrown in one step skips the later ones
 * and ends up in the future that start() returned. The session handle and the PipeWire descriptor
 * belong to the PortalSession, and close() gives up both.
 */
#include "wayland/portal_session.h"

#include "core/async.h"
#include "core/log.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QPointer>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::wayland {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString screenCastInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// Device and source kinds of the portal's interfaces.
constexpr uint keyboardAndPointer = 1 | 2;
constexpr uint monitorSource = 1;
// Differs from Mutter's own interface, where the embedded cursor mode is 1; the two constants
// cannot be shared.
constexpr uint cursorEmbedded = 2;
constexpr uint persistUntilRevoked = 2;

const QString unavailableText = QStringLiteral("Il desktop non offre il controllo remoto (portale XDG)");
const QString refusedText = QStringLiteral("La condivisione dello schermo è stata rifiutata sul computer");

// Logs the detail and returns an error with the general text for the user. Callers either throw it
// inside a continuation or hand it to a completer.
RemoteDesktopError unavailable(const QString& detail) {
    log(QStringLiteral("desktop portal: %1").arg(detail));
    return RemoteDesktopError(GrantFailure::unavailable, unavailableText);
}

// One portal request: the call answers with a Request object whose Response signal carries the
// outcome later (after the dialog, for Start). The signal is subscribed before the call, on the
// path the portal derives from our bus name and the handle token, so no answer is missed.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    // The completer is a copy that shares its result with the one in portalRequest(), whose future
    // went to the caller.
    explicit PortalRequest(Completer<QVariantMap> done) : m_done(std::move(done)) {}

    // Has to be set before the signal is connected and stay unchanged, because release()
    // disconnects with the same path.
    QString path;

public slots:
    // Connected by its signature as text, so the parameter types must stay in step with the SLOT
    // strings in portalRequest() and release().
    void onResponse(uint code, const QVariantMap& results) { finishWith(code, results); }

public:
    // For a method call that failed outright: no Response will follow, so the request is completed
    // and released here.
    void fail(const RemoteDesktopError& error) {
        m_done.fail(error);
        release();
    }

private:
    void finishWith(uint code, const QVariantMap& results) {
        // Code 0 is success. Code 1 means the person cancelled, reported as refused so that
        // callers can tell a "no" from a desktop that cannot do this. Other codes count as
        // unavailable.
        if (code == 0)
            m_done.finish(results);
        else if (code == 1)
            m_done.fail(RemoteDesktopError(GrantFailure::refused, refusedText));
        else
            m_done.fail(unavailable(QStringLiteral("request ended with code %1").arg(code)));
        release();
    }
    void release() {
        QDBusConnection::sessionBus().disconnect(portalService, path, requestInterface,
                                                 QStringLiteral("Response"), this,
                                                 SLOT(onResponse(uint, QVariantMap)));
        // Deferred because this can run inside the object's own slot or its watcher's handler. The
        // watcher is a child and goes with it.
        deleteLater();
    }

    Completer<QVariantMap> m_done;
};

// Makes tokens unique within the process and, through the process ID, distinct between processes:
// process 4711 yields corvane4711_1, then corvane4711_2. They become part of an object path, which
// permits just letters, digits and underscores. The counter is unsynchronised, so calls belong on
// one thread.
QString nextToken() {
    static int counter = 0;
    return QStringLiteral("corvane%1_%2").arg(::getpid()).arg(++counter);
}

// Calls a portal method whose last argument is the options map and waits for its Response.
QFuture<QVariantMap> portalRequest(const QString& interface, const QString& method, QVariantList arguments,
                                   QVariantMap options) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    Completer<QVariantMap> done;
    // Without a bus there is no name to derive the request path from, so the caller gets an
    // already failed future.
    if (!bus.isConnected()) {
        done.fail(unavailable(QStringLiteral("no session bus")));
        return done.future();
    }
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    // Follows the portal's rule for request paths: drop the leading colon and replace dots with
    // underscores. The bus name :1.42 becomes 1_42, and with token corvane4711_2 the path ends in
    // /request/1_42/corvane4711_2.
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    auto* request = new PortalRequest(done);
    request->path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    bus.connect(portalService, request->path, requestInterface, QStringLiteral("Response"), request,
                SLOT(onResponse(uint, QVariantMap)));
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
    arguments << options;
    call.setArguments(arguments);
    // A successful reply merely confirms that the request was accepted, so the handler acts on
    // errors alone; the outcome arrives through Response. Should Response come first, deleting the
    // request also removes this watcher.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), request);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, request,
                     [request, method](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         if (finished->isError())
                             request->fail(unavailable(
                                 QStringLiteral("%1 failed: %2").arg(method, finished->error().message())));
                     });
    return done.future();
}

// The first stream of Start's results: a(ua{sv}).
std::optional<std::pair<quint32, QRect>> firstStream(const QVariantMap& results) {
    const QVariant streams = results.value(QStringLiteral("streams"));
    // Results without a "streams" entry end here; an empty array passes through the loop and also
    // gives no value.
    if (!streams.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = streams.value<QDBusArgument>();
    std::optional<std::pair<quint32, QRect>> first;
    argument.beginArray();
    // Reads the array to its end even though the first entry is kept, so that endArray() is
    // reached with the argument fully consumed.
    while (!argument.atEnd()) {
        quint32 node = 0;
        QVariantMap properties;
        argument.beginStructure();
        argument >> node >> properties;
        argument.endStructure();
        if (!first)
            first = std::make_pair(node, streamArea(properties));
    }
    argument.endArray();
    return first;
}

// The portal expects the session as a D-Bus object path; a plain QString would be sent as a string
// and not match the method's signature.
QDBusObjectPath objectPath(const QString& path) {
    return QDBusObjectPath(path);
}

} // namespace

PortalSession::PortalSession(Options options, QObject* parent)
    : RemoteDesktopSession(parent), m_options(std::move(options)) {}

PortalSession::~PortalSession() {
    close();
}

// Returns at once; the steps run later on this object's thread, as it is the context of the
// continuations. The unwrap() after a step flattens the future that the step returned, so the next
// one waits for the portal's answer and not just for the request to be sent.
QFuture<RemoteDesktopGrant> PortalSession::start() {
    QPointer<PortalSession> self(this);
    // Checked at the head of each step, because the owner may close the session while a request or
    // the dialog is pending. Throwing here stops the chain before it makes another call on a
    // closed session. The guarded pointer also covers an object that is gone.
    const auto alive = [self] {
        if (!self || self->m_closed)
            throw RemoteDesktopError(GrantFailure::unavailable, unavailableText);
    };
    return portalRequest(remoteDesktopInterface, QStringLiteral("CreateSession"), {},
                         {{QStringLiteral("session_handle_token"), nextToken()}})
        .then(this,
              [this, alive](const QVariantMap& results) {
                  alive();
                  // The portal assigns the handle, and the later steps and close() address the
                  // session by it. Until it is stored, close() has no session to end.
                  m_session = results.value(QStringLiteral("session_handle")).toString();
                  if (m_session.isEmpty())
                      throw unavailable(QStringLiteral("no session handle"));
                  QDBusConnection::sessionBus().connect(portalService, m_session, sessionInterface,
                                                        QStringLiteral("Closed"), this, SLOT(onClosed()));
                  QVariantMap devices{{QStringLiteral("types"), QVariant::fromValue(keyboardAndPointer)}};
                  // Persistence is requested together with the device selection. The token from an
                  // earlier grant lets the portal restore that choice without asking again; on a
                  // first run it is empty and left out.
                  if (m_options.persist) {
                      devices.insert(QStringLiteral("persist_mode"),
                                     QVariant::fromValue(persistUntilRevoked));
                      if (!m_options.restoreToken.isEmpty())
                          devices.insert(QStringLiteral("restore_token"), m_options.restoreToken);
                  }
                  return portalRequest(remoteDesktopInterface, QStringLiteral("SelectDevices"),
                                       {QVariant::fromValue(objectPath(m_session))}, devices);
              })
        .unwrap()
        .then(this,
              [this, alive](const QVariantMap&) {
                  alive();
                  // One monitor, the person's choice in the dialog, with the pointer drawn in: the
                  // technician sees where it is without a cursor of its own.
                  return portalRequest(
                      screenCastInterface, QStringLiteral("SelectSources"),
                      {QVariant::fromValue(objectPath(m_session))},
                      {{QStringLiteral("types"), QVariant::fromValue(monitorSource)},
                       {QStringLiteral("multiple"), false},
                       {QStringLiteral("cursor_mode"), QVariant::fromValue(cursorEmbedded)}});
              })
        .unwrap()
        .then(this,
              [this, alive](const QVariantMap&) {
                  alive();
                  // This is the step that may show the dialog, so its answer can take as long as
                  // the person does.
                  return portalRequest(remoteDesktopInterface, QStringLiteral("Start"),
                                       {QVariant::fromValue(objectPath(m_session)), QString()}, {});
              })
        .unwrap()
        .then(this, [this, alive](const QVariantMap& results) {
            alive();
            const auto stream = firstStream(results);
            const uint devices = results.value(QStringLiteral("devices")).toUInt();
            if (!stream)
                throw unavailable(QStringLiteral("Start gave no stream"));
            // Both device bits must be granted: 1 & 3 gives 1 and is refused, while 7 & 3 gives 3
            // and passes, extra bits being ignored. A missing entry reads as 0 and is refused too.
            if ((devices & keyboardAndPointer) != keyboardAndPointer)
                throw RemoteDesktopError(
                    GrantFailure::refused,
                    QStringLiteral("Il controllo remoto non è stato consentito sul computer"));
            QDBusMessage open = QDBusMessage::createMethodCall(portalService, portalPath, screenCastInterface,
                                                               QStringLiteral("OpenPipeWireRemote"));
            open.setArguments({QVariant::fromValue(objectPath(m_session)), QVariantMap()});
            // Unlike the steps before, this method answers directly without a Request object, so a
            // plain blocking call is enough.
            const QDBusMessage reply = QDBusConnection::sessionBus().call(open);
            const QDBusUnixFileDescriptor fd =
                reply.arguments().isEmpty() ? QDBusUnixFileDescriptor()
                                            : qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
            // An error reply has no usable descriptor. Both conditions are checked before the
            // descriptor is duplicated.
            if (reply.type() != QDBusMessage::ReplyMessage || !fd.isValid())
                throw unavailable(QStringLiteral("OpenPipeWireRemote failed: %1").arg(reply.errorMessage()));
            // QDBusUnixFileDescriptor closes its own copy; the session keeps one until it closes.
            m_fd = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
            RemoteDesktopGrant grant;
            grant.backend = RemoteDesktopGrant::Backend::portal;
            grant.session = m_session;
            grant.node = stream->first;
            grant.area = stream->second;
            // The grant carries the bare number, not a duplicate. close() closes it, so whoever
            // needs the descriptor for longer must duplicate it first.
            grant.pipeWireFd = m_fd;
            // Empty when the portal issued no token. A restore token is good for one use, so the
            // new one has to replace the one that was sent.
            grant.restoreToken = results.value(QStringLiteral("restore_token")).toString();
            return grant;
        });
}

// Runs once, from the owner, the destructor or onClosed(). It does not complete a pending start()
// itself; the check at the head of the next step does that.
void PortalSession::close() {
    if (m_closed)
        return;
    m_closed = true;
    if (!m_session.isEmpty()) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Unsubscribed before Close is sent, so that closing the session ourselves does not come
        // back as closed().
        bus.disconnect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                       SLOT(onClosed()));
        bus.asyncCall(QDBusMessage::createMethodCall(portalService, m_session, sessionInterface,
                                                     QStringLiteral("Close")));
    }
    // The member becomes -1 as the descriptor is closed, so a number the system may reuse is not
    // kept.
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

// The portal or the person ended the session from the desktop's side. Cleanup comes before the
// signal, so a listener sees a closed session.
void PortalSession::onClosed() {
    if (m_closed)
        return;
    close();
    emit closed();
}

// Asks for the interface version without opening a session. An error reply, such as when no portal
// is running, gives 0 instead of a failed future, so callers can simply compare numbers.
QFuture<uint> portalRemoteDesktopVersion() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({remoteDesktopInterface, QStringLiteral("version")});
    Completer<uint> done;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [done](QDBusPendingCallWatcher* finished) {
        // The watcher has no parent and so disposes of itself. Deletion is deferred, which keeps
        // it valid for reading the reply below.
        finished->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *finished;
        done.finish(reply.isError() ? 0u : reply.value().variant().toUInt());
    });
    return done.future();
}

} // namespace corvane::wayland

#include "portal_session.moc"
