/*
 * Drives the server from a test's own thread: waits spin the Qt event loop through QTest::qWait,
 * during which the socket's handlers fill the received lists and the close state that the waiting
 * methods poll. A connection is opened first, then registered with hello, and after that requests
 * and waits take their messages out of the shared list. DeafClient works differently, writing
 * handshake and frames by hand on a blocking TCP socket.
 */
#include "ws_client.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

namespace corvane::test {

WsClient::WsClient(QObject* parent) : QObject(parent) {
    // Text that is not a JSON object is stored as an empty object. Both lists grow together, but
    // only `received` shrinks when a message is taken, so their indexes soon stop matching.
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        received.append(doc.object());
        receivedText.append(text);
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        m_closed = true;
        m_closeCode = m_socket.closeCode();
    });
}

WsClient::~WsClient() {
    // Drops the connection without a closing handshake, while the fields that the disconnected
    // handler writes still exist.
    m_socket.abort();
}

bool WsClient::open(const QString& url, const QString& caFile, int timeoutMs) {
    if (!caFile.isEmpty()) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(QSslCertificate::fromPath(caFile));
        // Has to precede open(), because the TLS handshake uses the configuration set by then.
        m_socket.setSslConfiguration(config);
    }
    // Clears what an earlier connection left; a stale m_closed would end the wait below at once.
    m_closed = false;
    m_closeCode = -1;
    m_socket.open(QUrl(url));
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && !m_closed && m_socket.state() != QAbstractSocket::ConnectedState)
        QTest::qWait(10);
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

QJsonObject WsClient::hello(const QString& deviceKey, const QString& name, const QJsonValue& token) {
    sendJson({{"type", "hello"},
              {"deviceKey", deviceKey},
              {"name", name},
              {"platform", "linux"},
              {"token", token}});
    const QJsonObject registered = waitFor(QStringLiteral("registered"));
    // On a timeout the object is empty, and so is the id.
    m_id = registered.value("id").toString();
    return registered;
}

QJsonObject WsClient::connectAndRegister(const QString& url, const QString& deviceKey,
                                         const QJsonValue& token) {
    if (!open(url))
        return {};
    return hello(deviceKey, QStringLiteral("PC di prova"), token);
}

void WsClient::sendJson(const QJsonObject& message) {
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void WsClient::sendText(const QString& text) {
    m_socket.sendTextMessage(text);
}

void WsClient::sendBinary(const QByteArray& data) {
    m_socket.sendBinaryMessage(data);
}

QJsonObject WsClient::request(const QString& type, const QJsonObject& fields, int timeoutMs) {
    const int rid = nextRid();
    // type and rid go in after the caller's fields and replace any of the same name.
    QJsonObject message = fields;
    message.insert("type", type);
    message.insert("rid", rid);
    sendJson(message);
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Only the reply with this rid is taken. Other messages, including late replies to earlier
        // requests, stay for waitFor() or a direct look.
        for (int i = 0; i < received.size(); ++i) {
            if (received[i].value("type") == QLatin1String("reply") &&
                received[i].value("rid").toInt() == rid)
                return received.takeAt(i);
        }
        QTest::qWait(5);
    }
    return {};
}

QJsonObject WsClient::waitFor(const QString& type, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // The list is scanned before the first deadline check, so a message already received is found
    // even with a timeout of 0.
    do {
        for (int i = 0; i < received.size(); ++i)
            if (received[i].value("type").toString() == type)
                return received.takeAt(i);
        QTest::qWait(5);
    } while (!deadline.hasExpired());
    return {};
}

bool WsClient::silentFor(const QString& type, int ms) {
    // An older message of this type still in the list also counts, so take it with waitFor()
    // first.
    QTest::qWait(ms);
    for (const auto& message : received)
        if (message.value("type").toString() == type)
            return false;
    return true;
}

bool WsClient::waitClosed(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && !m_closed)
        QTest::qWait(10);
    return m_closed;
}

void WsClient::close() {
    m_socket.close();
    waitClosed(2000);
}

bool DeafClient::open(quint16 port, bool tinyReceiveBuffer) {
    if (tinyReceiveBuffer)
        m_socket.setReadBufferSize(4096);
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!m_socket.waitForConnected(3000))
        return false;
    // This sets the kernel's buffer and needs an existing socket, hence after connecting; the
    // limit above is Qt's own buffer.
    if (tinyReceiveBuffer)
        m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    // Four 32-bit values fill the 16 bytes that the handshake requires for its key.
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
    const QByteArray key = nonce.toBase64();
    m_socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: " +
                   key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    m_socket.waitForBytesWritten(1000);
    QByteArray response;
    const QDeadlineTimer deadline(3000);
    while (!response.contains("\r\n\r\n") && !deadline.hasExpired())
        if (m_socket.waitForReadyRead(100))
            response += m_socket.readAll();
    return response.startsWith("HTTP/1.1 101");
}

QByteArray maskedTextFrame(const QByteArray& text) {
    // FIN + text, masked, with the length in the shortest form.
    QByteArray frame;
    // 0x81 is the FIN bit 0x80 plus opcode 1, text.
    frame.append(char(0x81));
    if (text.size() < 126) {
        frame.append(char(0x80 | text.size()));
    } else {
        // 126 announces a 16-bit length, high byte first: 300 bytes give 0xFE, 0x01, 0x2C. Text
        // must not exceed 65535 bytes.
        frame.append(char(0x80 | 126));
        frame.append(char((text.size() >> 8) & 0xFF));
        frame.append(char(text.size() & 0xFF));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (int i = 0; i < text.size(); ++i)
        frame.append(char(text[i] ^ mask[i % 4]));
    return frame;
}

void DeafClient::sendText(const QByteArray& text) {
    m_socket.write(maskedTextFrame(text));
    m_socket.waitForBytesWritten(1000);
}

QString newDeviceKey() {
    // Eight 32-bit values fill the 32 bytes, which become 44 base64 characters.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace corvane::test
