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
    }
    return 0;
}
