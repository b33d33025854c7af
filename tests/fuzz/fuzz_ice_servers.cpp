// Any JSON (or bytes) as the server's "iceServers": parsed without crashing, and every TURN server
// handed on keeps the form webrtcbin takes.
#include "webrtc/ice_servers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonArray servers = document.isArray() ? document.array() : QJsonArray{document.object()};
    const corvane::webrtc::IceServerConfig config = corvane::webrtc::parseIceServers(servers);
    if (!config.stunServer.isEmpty() && !config.stunServer.startsWith(QLatin1String("stun://")))
        __builtin_trap();
    for (const QString& turn : config.turnServers) {
        if (!turn.startsWith(QLatin1String("turn://")) && !turn.startsWith(QLatin1String("turns://")))
            __builtin_trap();
        // One user info at most, and after it only a host, a port and the transport: nothing from
        // the server's address can reach the credentials.
        const QString authority = turn.section(QLatin1String("://"), 1);
        if (authority.count(u'@') > 1 || authority.contains(u'/') || authority.contains(u'#'))
            __builtin_trap();
        const QString server = authority.section(u'@', -1);
        const QString address = server.section(u'?', 0, 0);
        const QString query = server.section(u'?', 1);
        if (address.isEmpty() || address.contains(u'%') || address.contains(u' '))
            __builtin_trap();
        if (!query.isEmpty() && query != QLatin1String("transport=udp") &&
            query != QLatin1String("transport=tcp"))
            __builtin_trap();
    }
    return 0;
}
