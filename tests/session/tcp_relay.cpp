/*
 * Pairs each accepted loopback connection with a second socket dialled to the target port, and
 * copies bytes both ways until one end closes. listen() has to run first: it stores the port
 * onConnection() dials, and url() reads the port the system picked. cut() aborts the sockets
 * gathered in m_sockets and sets whether later connections are turned away.
 */
#include "tcp_relay.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace corvane::test {

bool TcpRelay::listen(quint16 targetPort) {
    m_target = targetPort;
    connect(&m_server, &QTcpServer::newConnection, this, &TcpRelay::onConnection);
    return m_server.listen(QHostAddress::LocalHost);
}

QString TcpRelay::url() const {
    return QStringLiteral("ws://127.0.0.1:%1").arg(m_server.serverPort());
}

void TcpRelay::cut(bool refuse) {
    m_refusing = refuse;
    // Entries whose socket has already been deleted read as null through QPointer and are skipped.
    for (const auto& socket : std::exchange(m_sockets, {}))
        if (socket)
            socket->abort();
}

void TcpRelay::onConnection() {
    while (QTcpSocket* inner = m_server.nextPendingConnection()) {
        if (m_refusing) {
            inner->abort();
            inner->deleteLater();
            continue;
        }
        auto* outer = new QTcpSocket(this);
        inner->setParent(this);
        m_sockets << inner << outer;
        // What the device sends before the server side is open waits in the device's socket.
        auto forward = [](QTcpSocket* from, QTcpSocket* to) {
            if (to->state() == QAbstractSocket::ConnectedState)
                to->write(from->readAll());
        };
        connect(inner, &QTcpSocket::readyRead, outer, [=] { forward(inner, outer); });
        connect(outer, &QTcpSocket::readyRead, inner, [=] { forward(outer, inner); });
        connect(outer, &QTcpSocket::connected, inner, [=] { forward(inner, outer); });
        for (auto [a, b] : {std::pair{inner, outer}, std::pair{outer, inner}})
            connect(a, &QTcpSocket::disconnected, b, [a, b] {
                // A graceful close, unlike abort(), still sends what was written to b before.
                b->disconnectFromHost();
                a->deleteLater();
            });
        outer->connectToHost(QHostAddress::LocalHost, m_target);
    }
}

} // namespace corvane::test
