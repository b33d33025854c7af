/*
 * Plays the server side of the signaling tests on loopback, once through Qt's WebSocket server and
 * once by hand over raw TCP. ScriptedServer stores the JSON objects its clients send and answers a
 * hello with whatever `registered` holds when the hello arrives; its send and close functions act
 * on the newest connection and do nothing when there is none. HangingServer gathers the bytes of
 * each connection in its own buffer, and onBytes() takes them from the HTTP handshake to the
 * frames, with the mode deciding where the answers stop. Both listen from their constructors on,
 * so check isListening() before using url().
 */
#include "scripted_server.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

namespace corvane::test {

ScriptedServer::ScriptedServer(quint16 port)
    : m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
    m_server.listen(QHostAddress::LocalHost, port);
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        // One signal may stand for several queued connections, so the queue is drained until it
        // returns null.
        while (auto* socket = m_server.nextPendingConnection()) {
            // As children of this object the sockets outlive m_server and are deleted by the
            // QObject destructor.
            socket->setParent(this);
            m_clients << socket;
            ++m_connectionCount;
            connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
                const auto document = QJsonDocument::fromJson(text.toUtf8());
                if (!document.isObject())
                    return;
                received << document.object();
                // `registered` is read at each hello, so a test can change or clear it between two
                // connections.
                if (document.object().value("type") == QLatin1String("hello") && registered)
                    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(*registered).toJson()));
            });
        }
    });
}

// The sockets are deleted after the members, so their signals are cut here, while `received` still
// exists. A QPointer is null if its socket has already gone.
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
    // The cast lets a test pass application codes such as 4001, which have no enumerator.
    if (auto* socket = client())
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), QStringLiteral("closed by the test"));
}

// State of one connection, kept alive by the readyRead handler that shares it. The socket itself
// belongs to the server object.
struct HangingServer::Client {
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    bool open = false;
};

namespace {

// One unmasked frame from the server, as the protocol has servers send them.
QByteArray serverFrame(quint8 opcode, const QByteArray& payload) {
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    // Lengths below 126 fit in the second byte. Longer ones are sent as 126 and two bytes, high
    // byte first: 300 becomes 126, 0x01, 0x2c. The payload must not exceed 65535 bytes.
    if (payload.size() < 126) {
        frame.append(char(payload.size()));
    } else {
        frame.append(char(126));
        frame.append(char((payload.size() >> 8) & 0xff));
        frame.append(char(payload.size() & 0xff));
    }
    return frame + payload;
}

} // namespace

HangingServer::HangingServer(Mode mode) : m_mode(mode) {
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            ++m_connectionCount;
            auto client = std::make_shared<Client>();
            client->socket = socket;
            connect(socket, &QTcpSocket::readyRead, this, [this, client] { onBytes(*client); });
        }
    });
}

QString HangingServer::url() const {
    return QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort());
}

// TCP may split or join messages anywhere, so each early return leaves the unfinished part in the
// buffer for the next readyRead.
void HangingServer::onBytes(Client& client) {
    client.buffer += client.socket->readAll();
    if (m_mode == Mode::silentAtOpening)
        return;
    if (!client.open) {
        const qsizetype end = client.buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        QByteArray key;
        // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes. Header names are
        // compared in lower case because HTTP ignores their case.
        for (const QByteArray& line : client.buffer.left(end).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-key")
                key = line.mid(colon + 1).trimmed();
        }
        // Bytes behind the blank line already belong to frames and stay for the loop below.
        client.buffer.remove(0, end + 4);
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                .toBase64();
        client.socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             accept + "\r\n\r\n");
        // Sent right behind the handshake, without waiting for the hello.
        const QJsonObject registered{
            {"type", "registered"}, {"id", "123456789"}, {"iceServers", QJsonArray{}}};
        client.socket->write(serverFrame(0x1, QJsonDocument(registered).toJson(QJsonDocument::Compact)));
        client.open = true;
    }
    // Client frames are masked: header, optional length, four mask bytes, payload.
    for (;;) {
        const QByteArray& b = client.buffer;
        if (b.size() < 2)
            return;
        const quint8 opcode = quint8(b[0]) & 0x0f;
        qint64 length = quint8(b[1]) & 0x7f;
        qsizetype at = 2;
        if (length == 126) {
            if (b.size() < 4)
                return;
            length = (qint64(quint8(b[2])) << 8) | quint8(b[3]);
            at = 4;
        } else if (length == 127) {
            if (b.size() < 10)
                return;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | quint8(b[i]);
            at = 10;
        }
        // A masked frame with 5 payload bytes needs 2 + 4 + 5 = 11 bytes; one with 300 needs 4 + 4
        // + 300 = 308.
        if (b.size() < at + 4 + length)
            return;
        QByteArray payload = b.mid(at + 4, length);
        // The payload is a copy, so the mask bytes in the buffer stay intact until the frame is
        // removed.
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ b[at + i % 4]);
        client.buffer.remove(0, at + 4 + length);
        // Other frames, the hello and requests among them, are consumed without an answer. A pong
        // has to repeat the payload of its ping.
        if (opcode == 0x9) {
            ++m_pingsReceived;
            if (m_mode == Mode::answersPings)
                client.socket->write(serverFrame(0xA, payload));
        }
    }
}

} // namespace corvane::test
