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
// "credential". Unknown schemes and malformed entries are skipped, and so is every URL that is
// not "scheme:host[:port]" with at most "?transport=udp" or "?transport=tcp" after it: a server
// address holding "@", "/", "?" or the like would otherwise change the credentials or the
// server webrtcbin reads from the URL built here.
IceServerConfig parseIceServers(const QJsonArray& iceServers);

} // namespace corvane::webrtc
