/*
 * Sizes a bitrate range from the captured picture, then steers a target inside it. The target
 * starts at the ceiling and moves in update(). frameRate() and pictureScale() compare it with the
 * ceiling and keep no state.
 */
#include "webrtc/bitrate_controller.h"

#include <algorithm>

namespace corvane::webrtc {

BitrateLimits bitrateLimitsFor(QSize captured) {
    const double pixels = double(std::max(captured.width(), 1)) * std::max(captured.height(), 1);
    // 1280x720 gives 2666; 2560x1440 gives 10666, which the clamp cuts to 8000.
    const int scaled = int(6000.0 * pixels / (1920.0 * 1080.0));
    BitrateLimits limits;
    limits.ceilingKbps = std::clamp(scaled, 1500, maxBitrateKbps);
    limits.floorKbps = minBitrateKbps;
    return limits;
}

BitrateController::BitrateController(BitrateLimits limits) : m_limits(limits), m_target(limits.ceilingKbps) {}

void BitrateController::update(const Report& report) {
    const double loss = report.fractionLost.value_or(0.0);
    bool queueing = false;
    if (report.roundTripMs) {
        const double rtt = *report.roundTripMs;
        if (!m_minRoundTrip || rtt < *m_minRoundTrip)
            m_minRoundTrip = rtt;
        // Both tests must pass: from a 40 ms minimum the limit is 140 ms, from 300 ms it is 450
        // ms.
        queueing = rtt > *m_minRoundTrip + queueingMs && rtt > *m_minRoundTrip * 1.5;
    }
    double next = m_target;
    if (loss > heavyLoss) {
        next *= 1.0 - 0.5 * loss;
        m_hold = holdAfterDecrease;
    } else if (queueing) {
        next *= 0.85;
        m_hold = holdAfterDecrease;
    } else if (m_hold > 0) {
        // After a decrease, three calmer reports only count down; the fourth may climb.
        --m_hold;
    } else if (loss < cleanLoss) {
        next = std::max(next * 1.08, next + 50.0);
    }
    m_target = std::clamp(int(next), m_limits.floorKbps, m_limits.ceilingKbps);
}

int BitrateController::frameRate() const {
    // With a 6000 ceiling: 30 down to 3000, 20 down to 1500, then 15.
    if (m_target * 2 >= m_limits.ceilingKbps)
        return 30;
    if (m_target * 4 >= m_limits.ceilingKbps)
        return 20;
    return 15;
}

double BitrateController::pictureScale() const {
    // With a 6000 ceiling: full size down to 1000, 0.75 down to 600, then 0.5.
    if (m_target * 6 >= m_limits.ceilingKbps)
        return 1.0;
    if (m_target * 10 >= m_limits.ceilingKbps)
        return 0.75;
    return 0.5;
}

} // namespace corvane::webrtc
