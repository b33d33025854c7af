#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace corvane::test {

// A loopback TCP relay in front of the test server: a device whose link goes through it loses
// that link when the test cuts it, while the server itself runs on.
class TcpRelay : public QObject {
public:
    // Listens on a free loopback port and relays every connection to `targetPort`.
    bool listen(quint16 targetPort);
    QString url() const;
    // Aborts every relayed connection; with `refuse`, new ones are closed at once from now on.
    void cut(bool refuse = false);
    void accept() { m_refusing = false; }

private:
    void onConnection();

    QTcpServer m_server;
    quint16 m_target = 0;
    bool m_refusing = false;
    QList<QPointer<QTcpSocket>> m_sockets;
};

} // namespace corvane::test
