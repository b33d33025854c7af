#pragma once

#include "session/peer_session.h"
#include "signaling/signaling.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

namespace corvane::test {

// One installation: a profile of its own (made before the link starts, since the link reads it)
// and a signaling link registered at the server named by CORVANE_SERVER_URL. Null on failure.
std::unique_ptr<Signaling> startDevice(const QString& profileName, int timeoutMs = 15000);

// The server relays peer messages only between devices joined by a "connect": the viewer asks
// for the host, the host sees the "request" and accepts, as the viewer page and the host service
// do.
bool joinDevices(Signaling& viewer, Signaling& host, int timeoutMs = 15000);

// Records the messages one link receives from one peer.
class PeerMessages {
public:
    PeerMessages(Signaling& link, QString from);
    int count(const QString& type) const;
    QList<QJsonObject> all;

private:
    Subscription m_subscription;
};

// A host and a viewer installation in this process with a session between them.
struct SessionPair {
    std::unique_ptr<Signaling> hostLink;
    std::unique_ptr<Signaling> viewerLink;
    std::unique_ptr<PeerSession> host;
    std::unique_ptr<PeerSession> viewer;
    // Where the viewer's link goes, when not to the server the environment names.
    QString viewerServerUrl;

    QString hostId() const { return hostLink->id().value_or(QString()); }
    QString viewerId() const { return viewerLink->id().value_or(QString()); }

    // Both links registered and joined; no session yet.
    bool link(const QString& tag);
    // link(), then both sessions started and connected, both data channels open.
    bool start(const QString& tag, int timeoutMs = 30000);
    bool bothConnected() const;
    void dispose();
};

} // namespace corvane::test
