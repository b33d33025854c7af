#include "webrtc/bitrate_controller.h"

#include <algorithm>

namespace corvane::webrtc {

BitrateLimits bitrateLimitsFor(QSize captured) {
    const double pixels = double(std::max(captured.width(), 1)) * std::max(captured.height(), 1);
    const int scaled = int(6000.0 * pixels / (1920.0 * 1080.0));
    BitrateLimits limits;
    limits.ceilingKbps = std::clamp(scaled, 1500, maxBitrateKbps);
    limits.floorKbps = minBitrateKbps;
    return limits;
}

} // namespace corvane::webrtc
