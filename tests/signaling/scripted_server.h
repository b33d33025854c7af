#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <optional>

namespace corvane::test {

// A WebSocket server on loopback that a test scripts frame by frame, for what the real server
// never does (broken frames, late replies, duplicate-registration closes, unusual registrations).
// By default it answers every hello with `registered`.
class ScriptedServer : public QObject {
    Q_OBJECT
public:
    // port 0: any free port.
    explicit ScriptedServer(quint16 port = 0);
    ~ScriptedServer() override;

    QString url() const;
    quint16 port() const { return m_server.serverPort(); }
    bool isListening() const { return m_server.isListening(); }
    void stopListening() { m_server.close(); }

    // Sent in answer to each hello; none = no answer.
    std::optional<QJsonObject> registered =
        QJsonObject{{"type", "registered"}, {"id", "123456789"}, {"iceServers", QJsonArray{}}};

    // Every JSON object received from any client, in order.
    QList<QJsonObject> received;
    // Received objects of one type.
    QList<QJsonObject> receivedOfType(const QString& type) const;
    int connectionCount() const { return m_connectionCount; }

    // The newest client connection.
    QWebSocket* client() const { return m_clients.isEmpty() ? nullptr : m_clients.last().data(); }
    void sendText(const QString& text);
    void sendJson(const QJsonObject& message);
    void closeClient(int code);

private:
    QWebSocketServer m_server;
    QList<QPointer<QWebSocket>> m_clients;
    int m_connectionCount = 0;
};

// A server that speaks WebSocket by hand, for links that go quiet: the Qt server always answers
// the opening handshake and every ping, so it cannot play a server that hangs.
class HangingServer : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        silentAtOpening, // accepts the TCP connection, never answers the WebSocket handshake
        ignoresPings,    // opens, registers the client, then answers nothing at all
        answersPings,    // opens, registers the client and answers every ping
    };

    explicit HangingServer(Mode mode);
    QString url() const;
    bool isListening() const { return m_server.isListening(); }

    int connectionCount() const { return m_connectionCount; }
    int pingsReceived() const { return m_pingsReceived; }

private:
    struct Client;
    void onBytes(Client& client);

    Mode m_mode;
    QTcpServer m_server;
    int m_connectionCount = 0;
    int m_pingsReceived = 0;
};

} // namespace corvane::test
