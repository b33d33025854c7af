#pragma once

#include "core/error.h"

namespace corvane::webrtc {

// The failure of a WebRTC operation: a missing GStreamer component, a refused description, a
// capture that cannot start, a closed connection. `message` is a short text fit for the log or,
// for capture failures, for the user.
CORVANE_ERROR_CLASS(WebRtcError);

} // namespace corvane::webrtc
