#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

namespace corvane::webrtc {

// What a peer connection knows about its path and its media at one moment.
struct ConnectionStats {
    // Of the selected candidate pair: "host", "srflx", "prflx" or "relay"; empty before ICE has
    // chosen a pair.
    QString localCandidateType;
    QString remoteCandidateType;
    // From the peer's receiver reports about the video this side sends.
    std::optional<double> roundTripMs;
    std::optional<double> fractionLost; // 0..1, of the last report interval
    qint64 packetsSent = 0;
    qint64 bytesSent = 0;
    qint64 nacksReceived = 0;
    qint64 keyFramesRequested = 0; // PLI and FIR received
    // About the video this side receives.
    qint64 packetsReceived = 0;
    qint64 packetsLost = 0;
    std::optional<double> jitterMs;
};

} // namespace corvane::webrtc

Q_DECLARE_METATYPE(corvane::webrtc::ConnectionStats)
