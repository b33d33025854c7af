#pragma once

#include <QSize>

#include <optional>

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

// Follows the link from the peer's receiver reports, one report a second: backs off quickly on
// heavy loss or a round trip that grows (a queue filling somewhere), climbs back slowly while the
// link is clean. When the rate falls far below the ceiling the frame rate goes down first, so
// each picture keeps its sharpness; only below that the picture is sent smaller.
class BitrateController {
public:
    explicit BitrateController(BitrateLimits limits);

    struct Report {
        std::optional<double> fractionLost; // 0..1
        std::optional<double> roundTripMs;
    };
    void update(const Report& report);

    int targetKbps() const { return m_target; }
    int frameRate() const;
    // The share of the captured width and height to send: 1, then 3/4 and 1/2 once the frame rate
    // is at its lowest and the rate keeps falling.
    double pictureScale() const;
    BitrateLimits limits() const { return m_limits; }

    // Loss above this is congestion; below the lower mark the link counts as clean.
    static constexpr double heavyLoss = 0.10;
    static constexpr double cleanLoss = 0.02;
    // A round trip this far above the smallest one seen means a queue is building.
    static constexpr double queueingMs = 100;
    // Seconds to wait after a decrease before climbing again.
    static constexpr int holdAfterDecrease = 3;

private:
    BitrateLimits m_limits;
    int m_target;
    std::optional<double> m_minRoundTrip;
    int m_hold = 0;
};

} // namespace corvane::webrtc
