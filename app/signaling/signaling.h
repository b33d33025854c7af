#pragma once

#include "core/error.h"
#include "core/observable.h"

#include <QException>
#include <QFuture>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QTimer;
class QWebSocket;

namespace corvane {

class Preferences;

// The failure of a request to the signaling server; `message` is Italian, ready to show.
CORVANE_ERROR_CLASS(SignalingError);

// The application's one link to the signaling server: registration and ID, one-way messages,
// request/reply calls, reconnection, and the account operations.
class Signaling : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultRequestTimeout{20000};
    static constexpr std::chrono::milliseconds reconnectDelay{3000};
    // A connection that is not open after this long is given up and retried.
    static constexpr std::chrono::milliseconds defaultOpeningTimeout{15000};
    // An open connection is pinged this often; without a pong (or any message) within the
    // deadline it counts as dead and is replaced.
    static constexpr std::chrono::milliseconds defaultPingInterval{20000};
    static constexpr std::chrono::milliseconds defaultPongDeadline{10000};

    explicit Signaling(QObject* parent = nullptr);
    ~Signaling() override;

    // Opens the preferences, learns the device name, connects and says hello. Finishes once the
    // first attempt has sent its hello or scheduled a reconnect.
    QFuture<void> start();
    // Writes one message now; dropped when there is no connection.
    void send(const QJsonObject& message);
    // Hands what was sent to the network without waiting for the event loop (the program is
    // quitting).
    void flush();
    // Sends {"type", "rid", ...fields} and finishes with the reply, or fails with SignalingError.
    QFuture<QJsonObject> request(const QString& type, const QJsonObject& fields = {});

    // Account operations. `register` is a C++ keyword, hence registerAccount.
    QFuture<void> login(const QString& email, const QString& password);
    QFuture<void> registerAccount(const QString& email, const QString& password);
    // Always logs out locally; a failure of the server call is reported afterwards.
    QFuture<void> logout();

    QJsonArray iceServers() const { return m_iceServers; }

    // How long a request waits for its reply. Tests shorten it; the program keeps the default.
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }
    // How long opening may take, and how a dead link is noticed. Tests shorten them; they apply
    // to the next connection made.
    void setLinkTimes(std::chrono::milliseconds openingTimeout, std::chrono::milliseconds pingInterval,
                      std::chrono::milliseconds pongDeadline) {
        m_openingTimeout = openingTimeout;
        m_pingInterval = pingInterval;
        m_pongDeadline = pongDeadline;
    }

    Observable<std::optional<QString>> id;     // none while not registered
    Observable<std::optional<QString>> email;  // none while logged out
    Observable<std::optional<QString>> notice; // replaces the home card's status line
    Broadcast<QJsonObject> messages;           // every message but "registered" and "reply"

private:
    struct Pending;
    QFuture<void> connectToServer();
    void onOpeningFailed(QWebSocket* socket);
    void onClosed(QWebSocket* socket);
    void onSilent(QWebSocket* socket);
    void retire(QWebSocket* socket);
    void watchLiveness(QWebSocket* socket);
    void scheduleReconnect();
    void failPendingRequests();
    void onData(const QString& text);
    void onRegistered(const QJsonObject& message);
    void onReply(const QJsonObject& message);
    void sendHello();
    QString deviceKey();
    QFuture<void> authenticate(const QString& type, const QString& email, const QString& password);

    std::shared_ptr<Preferences> m_prefs;
    QPointer<QWebSocket> m_channel;
    QTimer* m_reconnectTimer = nullptr;
    QString m_deviceName;
    qint64 m_nextRid = 0;
    QHash<qint64, std::shared_ptr<Pending>> m_pending;
    QJsonArray m_iceServers;
    std::chrono::milliseconds m_requestTimeout = defaultRequestTimeout;
    std::chrono::milliseconds m_openingTimeout = defaultOpeningTimeout;
    std::chrono::milliseconds m_pingInterval = defaultPingInterval;
    std::chrono::milliseconds m_pongDeadline = defaultPongDeadline;
};

// The ID shown to people: runs of three characters joined by one space ("123 456 789").
QString formatId(const QString& id);

} // namespace corvane
