#include "signaling/signaling.h"

#include "core/async.h"

#include "core/crypto_utils.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/preferences.h"
#include "core/settings.h"

#include <QJsonDocument>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace corvane {

namespace {

const QString deviceKeyPref = QStringLiteral("device_key");
const QString tokenPref = QStringLiteral("account_token");
const QString serverUrlPref = QStringLiteral("server_url");

// The server closes a connection with this code when another one holds this device's registration.
constexpr quint16 closeCodeDuplicate = 4001;

// Runs a preferences write from an event handler, where an exception must not escape.
template <typename F> void writeQuietly(F&& write, const char* what) {
    try {
        write();
    } catch (const std::exception&) {
        log(QStringLiteral("cannot write the preferences (%1)").arg(QLatin1String(what)));
    }
}

} // namespace

// A request waiting for its reply; completed exactly once, by its reply, its timeout or the end of
// the connection, whichever removes it from `pending` first.
struct Signaling::Pending {
    Completer<QJsonObject> done;
    QTimer* timer = nullptr;

    void stopTimer() {
        if (timer) {
            timer->stop();
            timer->deleteLater();
            timer = nullptr;
        }
    }
    void complete(const QJsonObject& reply) {
        stopTimer();
        done.finish(reply);
    }
    void fail(const QString& message) {
        stopTimer();
        done.fail(SignalingError(message));
    }
};

QString formatId(const QString& id) {
    QStringList runs;
    for (qsizetype i = 0; i < id.size(); i += 3)
        runs << id.mid(i, 3);
    return runs.join(u' ').trimmed();
}

Signaling::Signaling(QObject* parent)
    : QObject(parent), m_reconnectTimer(new QTimer(this)), m_iceServers(defaultIceServers()) {
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, [this] { connectToServer(); });
}

Signaling::~Signaling() {
    // The sockets are our children: keep their last signals away from a half-destroyed object.
    for (auto* socket : findChildren<QWebSocket*>())
        socket->disconnect(this);
}

QFuture<void> Signaling::start() {
    try {
        m_prefs = Preferences::open();
        // The server keeps at most 100 characters of a name; a longer pretty host name is cut here,
        // never in the middle of a surrogate pair.
        m_deviceName = deviceName();
        if (m_deviceName.size() > 100)
            m_deviceName.truncate(m_deviceName.at(99).isHighSurrogate() ? 99 : 100);
        m_prefs->remove(serverUrlPref);
    } catch (...) {
        return QtFuture::makeExceptionalFuture(std::current_exception());
    }
    return connectToServer();
}

QFuture<void> Signaling::connectToServer() {
    notice.set(std::nullopt);
    id.set(std::nullopt);

    Completer<void> attempted;
    auto settle = [attempted] { attempted.finish(); };

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_channel = socket;

    // A development server's own authority is trusted in addition to the system's, never instead
    // of checking the certificate.
    const QString caFile = serverCaFile();
    if (!caFile.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        if (!ssl.addCaCertificates(caFile, QSsl::Pem))
            log(QStringLiteral("cannot read the certificate authority in %1").arg(caFile));
        socket->setSslConfiguration(ssl);
    }

    // Opening can fail with an error, a disconnection, a timeout or a mix; each socket ends
    // exactly once. The timers are the socket's children and go with it.
    auto opened = std::make_shared<bool>(false);
    auto ended = std::make_shared<bool>(false);
    auto* openingTimer = new QTimer(socket);
    openingTimer->setSingleShot(true);
    connect(openingTimer, &QTimer::timeout, this, [this, socket, opened, ended, settle] {
        if (*opened || std::exchange(*ended, true))
            return;
        log(QStringLiteral("signaling: the server did not open the connection in time"));
        onOpeningFailed(socket);
        settle();
    });
    connect(socket, &QWebSocket::connected, this, [this, socket, opened, ended, openingTimer, settle] {
        if (*ended)
            return;
        *opened = true;
        openingTimer->stop();
        watchLiveness(socket);
        if (socket == m_channel)
            sendHello();
        settle();
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        if (socket == m_channel)
            onData(text);
    });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, socket, opened, ended, settle] {
                // Errors on an open connection are ignored: its end follows and is handled there.
                if (*opened || std::exchange(*ended, true))
                    return;
                onOpeningFailed(socket);
                settle();
            });
    connect(socket, &QWebSocket::disconnected, this, [this, socket, opened, ended, settle] {
        if (std::exchange(*ended, true))
            return;
        if (*opened)
            onClosed(socket);
        else
            onOpeningFailed(socket);
        settle();
    });
    openingTimer->start(m_openingTimeout);
    socket->open(QUrl(serverUrl()));
    return attempted.future();
}

void Signaling::watchLiveness(QWebSocket* socket) {
    // Every ping must be answered within the deadline; any message from the server counts as an
    // answer too. A silent link is dropped and replaced, as if the server had closed it.
    auto* pingTimer = new QTimer(socket);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(pingTimer, &QTimer::timeout, this, [socket, deadline, this] {
        socket->ping();
        if (!deadline->isActive())
            deadline->start(m_pongDeadline);
    });
    connect(deadline, &QTimer::timeout, this, [this, socket] { onSilent(socket); });
    connect(socket, &QWebSocket::pong, deadline, &QTimer::stop);
    connect(socket, &QWebSocket::textMessageReceived, deadline, &QTimer::stop);
    pingTimer->start(m_pingInterval);
}

void Signaling::onSilent(QWebSocket* socket) {
    log(QStringLiteral("signaling: the server stopped answering; reconnecting"));
    retire(socket);
    socket->abort();
    if (socket != m_channel)
        return;
    failPendingRequests();
    scheduleReconnect();
}

void Signaling::onOpeningFailed(QWebSocket* socket) {
    retire(socket);
    socket->abort();
    if (socket != m_channel)
        return;
    scheduleReconnect();
}

// A socket we are done with: its timers stop, its signals no longer reach us, and it goes on the
// next turn of the event loop.
void Signaling::retire(QWebSocket* socket) {
    for (auto* timer : socket->findChildren<QTimer*>())
        timer->stop();
    socket->disconnect(this);
    socket->deleteLater();
}

void Signaling::onClosed(QWebSocket* socket) {
    const auto code = static_cast<quint16>(socket->closeCode());
    retire(socket);
    if (socket != m_channel)
        return;
    failPendingRequests();
    if (code == closeCodeDuplicate) {
        m_reconnectTimer->stop();
        id.set(std::nullopt);
        notice.set(QStringLiteral("Corvane è aperto in un'altra finestra"));
        return;
    }
    scheduleReconnect();
}

void Signaling::scheduleReconnect() {
    id.set(std::nullopt);
    m_reconnectTimer->start(reconnectDelay);
}

void Signaling::failPendingRequests() {
    // Take them all first: a failed caller may start a new request at once.
    const auto pending = std::exchange(m_pending, {});
    for (const auto& request : pending)
        request->fail(QStringLiteral("Connessione al server persa"));
}

void Signaling::sendHello() {
    const std::optional<QString> token = m_prefs ? m_prefs->getString(tokenPref) : std::nullopt;
    send(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("hello")},
        {QStringLiteral("deviceKey"), deviceKey()},
        {QStringLiteral("name"), m_deviceName},
        {QStringLiteral("platform"), platformName()},
        {QStringLiteral("token"), token ? QJsonValue(*token) : QJsonValue(QJsonValue::Null)},
    });
}

QString Signaling::deviceKey() {
    if (m_prefs) {
        if (const auto stored = m_prefs->getString(deviceKeyPref); stored && !stored->isEmpty())
            return *stored;
    }
    const QString key = randomBase64(32);
    if (m_prefs)
        writeQuietly([&] { m_prefs->setString(deviceKeyPref, key); }, "device key");
    return key;
}

void Signaling::send(const QJsonObject& message) {
    if (!m_channel || m_channel->state() != QAbstractSocket::ConnectedState)
        return;
    m_channel->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void Signaling::flush() {
    if (m_channel && m_channel->state() == QAbstractSocket::ConnectedState)
        m_channel->flush();
}

void Signaling::onData(const QString& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject message = document.object();
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("registered"))
        onRegistered(message);
    else if (type == QLatin1String("reply"))
        onReply(message);
    else
        messages.notify(message);
}

void Signaling::onRegistered(const QJsonObject& message) {
    const QJsonValue ice = message.value(QStringLiteral("iceServers"));
    m_iceServers = ice.isArray() ? ice.toArray() : defaultIceServers();

    std::optional<QString> accountEmail;
    const QJsonValue account = message.value(QStringLiteral("account"));
    if (account.isObject()) {
        const QJsonValue mail = account.toObject().value(QStringLiteral("email"));
        if (mail.isString())
            accountEmail = mail.toString();
    }
    // The server no longer knows the token: forget it, so the next hello sends none.
    if (!accountEmail && m_prefs)
        writeQuietly([&] { m_prefs->remove(tokenPref); }, "account token");

    // Listeners of `id` rely on `email` being current already.
    email.set(accountEmail);
    id.set(message.value(QStringLiteral("id")).toString());
}

void Signaling::onReply(const QJsonObject& message) {
    const qint64 rid = message.value(QStringLiteral("rid")).toInteger(-1);
    const auto pending = m_pending.take(rid);
    if (!pending)
        return; // answered after its timeout, or never asked
    if (message.value(QStringLiteral("ok")) == QJsonValue(true)) {
        pending->complete(message);
        return;
    }
    const QJsonValue error = message.value(QStringLiteral("error"));
    pending->fail(error.isString() ? error.toString() : QStringLiteral("Errore sconosciuto"));
}

QFuture<QJsonObject> Signaling::request(const QString& type, const QJsonObject& fields) {
    if (!id())
        return QtFuture::makeExceptionalFuture<QJsonObject>(
            SignalingError(QStringLiteral("Server non raggiungibile")));

    const qint64 rid = ++m_nextRid;
    auto pending = std::make_shared<Pending>();
    QFuture<QJsonObject> future = pending->done.future();

    pending->timer = new QTimer(this);
    pending->timer->setSingleShot(true);
    connect(pending->timer, &QTimer::timeout, this, [this, rid] {
        if (const auto expired = m_pending.take(rid))
            expired->fail(QStringLiteral("Il server non risponde"));
    });
    m_pending.insert(rid, pending);

    QJsonObject message = fields;
    message.insert(QStringLiteral("type"), type);
    message.insert(QStringLiteral("rid"), rid);
    send(message);
    pending->timer->start(m_requestTimeout);
    return future;
}

QFuture<void> Signaling::authenticate(const QString& type, const QString& mail, const QString& password) {
    const QJsonObject fields{{QStringLiteral("email"), mail}, {QStringLiteral("password"), password}};
    return request(type, fields).then(this, [this](const QJsonObject& reply) {
        const QJsonValue token = reply.value(QStringLiteral("token"));
        const QJsonValue confirmed = reply.value(QStringLiteral("email"));
        // Both are checked before anything is kept, so a half answer leaves no token behind.
        if (!token.isString() || !confirmed.isString())
            throw SignalingError(QStringLiteral("Errore sconosciuto"));
        m_prefs->setString(tokenPref, token.toString());
        email.set(confirmed.toString());
    });
}

QFuture<void> Signaling::login(const QString& mail, const QString& password) {
    return authenticate(QStringLiteral("account.login"), mail, password);
}

QFuture<void> Signaling::registerAccount(const QString& mail, const QString& password) {
    return authenticate(QStringLiteral("account.register"), mail, password);
}

QFuture<void> Signaling::logout() {
    Completer<void> done;
    whenSettled(request(QStringLiteral("account.logout")), this, [this, done](QFuture<QJsonObject> reply) {
        std::exception_ptr failure = failureOf(reply);
        // Logged out here whatever the server said.
        try {
            if (m_prefs)
                m_prefs->remove(tokenPref);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        email.set(std::nullopt);
        if (failure)
            done.fail(failure);
        else
            done.finish();
    });
    return done.future();
}

} // namespace corvane
