#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

namespace corvane {

// The signaling server URL: the build setting, unless CORVANE_SERVER_URL overrides it.
QString serverUrl();
// A PEM file with one more certificate authority to trust for the signaling server
// (CORVANE_SERVER_CA), or empty. Used for a development server with its own certificate.
QString serverCaFile();
// The ICE servers used until the signaling server names others: the default public STUN server.
QJsonArray defaultIceServers();
// The local addresses ICE may use (CORVANE_ICE_ADDRESSES, comma-separated), or empty for all.
QStringList iceAddresses();

} // namespace corvane
