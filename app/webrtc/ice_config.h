#pragma once

// How a peer connection finds its way to the peer: the signaling server's STUN and TURN servers,
// the candidates it may use (all, or only relayed ones) and, in tests, the local addresses.
// Private to app/webrtc.

#include <QJsonArray>
#include <QString>

#include "webrtc/gst_handles.h"

namespace corvane::webrtc {

enum class IceTransportPolicy { all, relay };

// The preference (boolean) of a user who must not reveal their address to the peer: sessions
// then go only through a TURN relay, and fail when none can carry them.
inline constexpr const char* relayOnlyPreference = "ice_relay_only";

// CORVANE_ICE_TRANSPORT ("relay" or "all") when set, else the preference of this installation.
IceTransportPolicy iceTransportPolicy();

// Hands the servers, the policy and CORVANE_ICE_ADDRESSES to webrtcbin (and its ICE agent) before
// anything is negotiated. Problems are logged; the connection then goes on with what was taken.
void configureIce(GstElement* webrtc, const QJsonArray& iceServers, IceTransportPolicy policy);

} // namespace corvane::webrtc
