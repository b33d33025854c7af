#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

namespace corvane::webrtc {

struct SessionDescription {
    QString type; // "offer" or "answer"
    QString sdp;
};

struct IceCandidate {
    QString candidate; // empty: end of gathering
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

enum class PeerConnectionState { newState, connecting, connected, disconnected, failed, closed };

enum class DataChannelState { connecting, open, closing, closed };

struct DataChannelInit {
    bool ordered = true;
    std::optional<int> maxRetransmits;    // unset: no limit
    std::optional<int> maxPacketLifeTime; // unset: no limit
    QString protocol;
    bool negotiated = false;
};

// What to capture: the screen source's identifier and the wanted frame rate.
struct DisplayMediaConstraints {
    QString sourceId;
    double frameRate = 30.0;
};

// One capturable screen.
struct ScreenSource {
    QString id;
    QString name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

} // namespace corvane::webrtc

Q_DECLARE_METATYPE(corvane::webrtc::SessionDescription)
Q_DECLARE_METATYPE(corvane::webrtc::IceCandidate)
Q_DECLARE_METATYPE(corvane::webrtc::PeerConnectionState)
Q_DECLARE_METATYPE(corvane::webrtc::DataChannelState)
