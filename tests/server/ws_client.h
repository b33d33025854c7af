#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QWebSocket>

namespace corvane::test {

// A real WebSocket client of corvane-server for the tests: keeps every received message in
// arrival order and lets a test wait for the next one of a type.
class WsClient : public QObject {
    Q_OBJECT
public:
    explicit WsClient(QObject* parent = nullptr);
    ~WsClient() override;

    // Opens the connection; `caFile` is trusted in addition to the system authorities.
    bool open(const QString& url, const QString& caFile = {}, int timeoutMs = 5000);
    // Sends hello and waits for "registered"; returns it, or an empty object.
    QJsonObject hello(const QString& deviceKey, const QString& name = QStringLiteral("PC di prova"),
                      const QJsonValue& token = QJsonValue::Null);
    // Open and hello in one.
    QJsonObject connectAndRegister(const QString& url, const QString& deviceKey,
                                   const QJsonValue& token = QJsonValue::Null);

    void sendJson(const QJsonObject& message);
    void sendText(const QString& text);
    void sendBinary(const QByteArray& data);
    // Sends a request with the next rid and waits for its reply (empty object on timeout).
    QJsonObject request(const QString& type, const QJsonObject& fields = {}, int timeoutMs = 10000);
    int nextRid() { return ++m_rid; }

    // Removes and returns the first received message of `type` (waiting for it), or empty.
    QJsonObject waitFor(const QString& type, int timeoutMs = 5000);
    // True when no message of `type` arrives within `ms`.
    bool silentFor(const QString& type, int ms = 400);
    bool waitClosed(int timeoutMs = 5000);
    void close();

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    int closeCode() const { return m_closeCode; }
    QString id() const { return m_id; }
    QList<QJsonObject> received;
    // The same frames as text, for what JSON objects cannot show exactly (large numbers).
    QStringList receivedText;

private:
    QWebSocket m_socket;
    int m_rid = 0;
    int m_closeCode = -1;
    bool m_closed = false;
    QString m_id;
};

// A deliberately broken client: it completes the WebSocket handshake and sends frames, but never
// reads again, so it never answers a ping. Stands for a frozen or vanished device.
class DeafClient {
public:
    // With `tinyReceiveBuffer`, the kernel holds little for it, so the server's writes stall soon.
    bool open(quint16 port, bool tinyReceiveBuffer = false);
    void sendText(const QByteArray& text);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    QTcpSocket m_socket;
};

QString newDeviceKey();
// One masked client text frame, as a client library would send it.
QByteArray maskedTextFrame(const QByteArray& text);

} // namespace corvane::test
