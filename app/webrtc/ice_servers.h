#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

namespace corvane::webrtc {

// The signaling server's ICE servers in the forms webrtcbin takes: one STUN server
// ("stun://host:port") and any number of TURN servers ("turn://user:password@host:port", the
// credentials percent-encoded).
struct IceServerConfig {
    QString stunServer;
    QStringList turnServers;
};

// Entries carry "urls" (a string or an array of strings) and, for TURN, "username" and
// "credential". Unknown schemes and malformed entries are skipped.
IceServerConfig parseIceServers(const QJsonArray& iceServers);

} // namespace corvane::webrtc
