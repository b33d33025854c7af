/*
 * Builds a host and a viewer in one process that talk through a running signaling server. Each
 * device gets a profile and a registered link, the two links are joined by request and accept, and
 * only then are the peer sessions created on top of them. The steps build on each other, and each
 * reports failure so that the next is not tried.
 */
#include "session_pair.h"

#include "session/transfer.h"
#include "support/futures.h"
#include "support/test_env.h"

#include <QTest>

namespace corvane::test {

std::unique_ptr<Signaling> startDevice(const QString& profileName, int timeoutMs) {
    freshProfile(profileName);
    auto link = std::make_unique<Signaling>();
    link->start();
    // The id stays empty until the server has registered the link.
    if (!QTest::qWaitFor([&] { return link->id().has_value(); }, timeoutMs))
        return nullptr;
    return link;
}

bool joinDevices(Signaling& viewer, Signaling& host, int timeoutMs) {
    const QString viewerId = viewer.id().value_or(QString());
    bool requested = false;
    // Listening starts before the connect is sent, so the request cannot slip past. The
    // subscription ends with this function, as does the flag it writes.
    Subscription watching = host.messages.listen([&](const QJsonObject& m) {
        if (m.value("type") == QLatin1String("request") && m.value("from") == viewerId)
            requested = true;
    });
    viewer.send({{"type", "connect"}, {"to", host.id().value_or(QString())}});
    if (!QTest::qWaitFor([&] { return requested; }, timeoutMs))
        return false;
    // Success means the accept was sent, not that the viewer has received it.
    host.send({{"type", "accept"}, {"to", viewerId}});
    return true;
}

PeerMessages::PeerMessages(Signaling& link, QString from) {
    // The listener keeps `this`, so the object must stay where it is while subscribed.
    m_subscription = link.messages.listen([this, from](const QJsonObject& m) {
        if (m.value("from") == from)
            all.append(m);
    });
}

int PeerMessages::count(const QString& type) const {
    int n = 0;
    for (const QJsonObject& m : all)
        n += m.value("type") == type;
    return n;
}

bool SessionPair::link(const QString& tag) {
    hostLink = startDevice(tag + QStringLiteral("-host"));
    // The environment is shared by the process, so the viewer's address is set only while its link
    // starts and the former value is put back.
    const QByteArray serverUrl = qgetenv("CORVANE_SERVER_URL");
    if (!viewerServerUrl.isEmpty())
        qputenv("CORVANE_SERVER_URL", viewerServerUrl.toUtf8());
    viewerLink = startDevice(tag + QStringLiteral("-viewer"));
    qputenv("CORVANE_SERVER_URL", serverUrl);
    return hostLink && viewerLink && joinDevices(*viewerLink, *hostLink);
}

bool SessionPair::start(const QString& tag, int timeoutMs) {
    if (!link(tag))
        return false;
    // The ids are read through the links, which exist once link() has succeeded. Both sessions are
    // built before either starts.
    viewer = std::make_unique<PeerSession>(PeerRole::viewer, hostId(), *viewerLink);
    host = std::make_unique<PeerSession>(PeerRole::host, viewerId(), *hostLink);
    viewer->startAsViewer();
    auto started = host->startAsHost();
    if (!settle(started) || !failureText(started).isEmpty())
        return false;
    // Connected sessions may not have their data yet, so each pointer is checked before isOpen().
    return QTest::qWaitFor(
        [this] {
            return bothConnected() && host->data() && viewer->data() && host->data()->isOpen() &&
                   viewer->data()->isOpen();
        },
        timeoutMs);
}

bool SessionPair::bothConnected() const {
    return host && viewer && host->state() == SessionState::connected &&
           viewer->state() == SessionState::connected;
}

// Works after a partial start too, and leaves the signaling links up.
void SessionPair::dispose() {
    if (host)
        settle(host->dispose());
    if (viewer)
        settle(viewer->dispose());
}

} // namespace corvane::test
