#pragma once

// Reading webrtcbin's statistics structure. Private to app/webrtc.

#include "webrtc/connection_stats.h"

#include "webrtc/gst_handles.h"

namespace corvane::webrtc {

// Any thread: copies what it needs out of the reply of "get-stats".
ConnectionStats parseStats(const GstStructure* stats);

} // namespace corvane::webrtc
