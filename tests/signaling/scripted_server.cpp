#include "scripted_server.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace corvane::test {

ScriptedServer::ScriptedServer(quint16 port)
    : m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
    m_server.listen(QHostAddress::LocalHost, port);
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        while (auto* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            m_clients << socket;
            ++m_connectionCount;
            connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
                const auto document = QJsonDocument::fromJson(text.toUtf8());
                if (!document.isObject())
                    return;
                received << document.object();
                if (document.object().value("type") == QLatin1String("hello") && registered)
                    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(*registered).toJson()));
            });
        }
    });
}

ScriptedServer::~ScriptedServer() {
    for (const auto& client : m_clients)
        if (client)
            client->disconnect(this);
}

QString ScriptedServer::url() const {
    return QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort());
}

QList<QJsonObject> ScriptedServer::receivedOfType(const QString& type) const {
    QList<QJsonObject> result;
    for (const auto& message : received)
        if (message.value("type").toString() == type)
            result << message;
    return result;
}

void ScriptedServer::sendText(const QString& text) {
    if (auto* socket = client())
        socket->sendTextMessage(text);
}

void ScriptedServer::sendJson(const QJsonObject& message) {
    sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void ScriptedServer::closeClient(int code) {
    if (auto* socket = client())
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), QStringLiteral("closed by the test"));
}

} // namespace corvane::test
