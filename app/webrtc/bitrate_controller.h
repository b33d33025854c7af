#pragma once

#include <QSize>

namespace corvane::webrtc {

// The encoder's bitrate range for a captured picture: the ceiling follows the pixel count (about
// 6 Mb/s at 1920x1080, enough to keep text sharp) up to a fixed bound, so a large monitor does not
// flood the link; the floor keeps a poor link's picture readable.
struct BitrateLimits {
    int floorKbps = 0;
    int ceilingKbps = 0;
};
BitrateLimits bitrateLimitsFor(QSize captured);

constexpr int maxBitrateKbps = 8000;
constexpr int minBitrateKbps = 300;

} // namespace corvane::webrtc
