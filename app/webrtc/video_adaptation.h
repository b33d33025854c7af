#pragma once

// The parts of the video path that adapt to the screen and the link. Private to app/webrtc.

#include "webrtc/gst_handles.h"

#include <atomic>
#include <memory>

namespace corvane::webrtc {

struct BufferUnref {
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};

// Decides which captured frames go on to the encoder: at most `maxFps` a second and, while the
// screen shows the same picture, one a second only. The screen standing still then costs almost
// nothing, and the occasional repeat still answers a key-frame request or heals a lost packet;
// the viewer keeps showing the last picture meanwhile.
struct FrameGate {
    std::atomic<int> maxFps{30};
    std::atomic<guint64> passed{0};
    std::atomic<guint64> unchanged{0};

    // Streaming thread only.
    std::unique_ptr<GstBuffer, BufferUnref> previous;
    gint64 lastPassedUs = 0;

    static constexpr gint64 repeatStillEveryUs = 1000 * 1000;
};

// On the raw frames' pad, before conversion and encoding.
void installFrameGate(GstPad* pad, std::shared_ptr<FrameGate> gate);

// Sends the capture bin's pictures at `scale` times the captured width and height (even sizes,
// square pixels); 1 sends them as captured. The encoder starts over with a key frame at the new
// size, and the viewer's decoder follows. Input needs nothing: the viewer places it relative to
// the picture. False while the capture has not started (nothing to scale yet).
bool setPictureScale(GstElement* captureBin, double scale);

// On the encoder's source pad: key-frame requests (the peer's PLI or FIR) closer than `floorMs`
// to the last one honoured are dropped: after a loss the depayloader and the decoder both ask, for
// every broken picture, and a lossy link would otherwise turn into a stream of key frames. Kept
// short: a key frame lost on the way must be asked for again soon.
void installKeyFrameFloor(GstPad* encoderSource, int floorMs);
constexpr int keyFrameFloorMs = 100;

// Makes the connection's RTP sessions repair losses quickly, before anything is negotiated:
// - every receiving jitter buffer asks for lost packets (NACK). webrtcbin turns that on only for a
//   stream whose SSRC the offer lists, and the offers webrtcbin writes list none: without this a
//   lost packet broke the picture until a new key frame came.
// - feedback (NACK, PLI) leaves with the next RTCP packet, and RTCP is paced by a bandwidth share
//   meant for large conferences: about two packets a second here, so requests expired before
//   they were sent and a lost key frame took a second to repair. Each session gets `rtcpBandwidth`
//   for its reports (a few kb/s, against a video of hundreds).
void prepareRtpBin(GstElement* webrtc);
constexpr int rtcpBandwidth = 16000;

// On the receiving side: while the picture waits for a key frame (the depayloader or the decoder
// asked for one), asks again every `keyFrameRetryMs` until one arrives. The first request can be
// lost on the link, or fall within the sender's floor when the key frame it answered was itself
// broken; the next periodic key frame is then seconds away.
void installKeyFrameRetry(GstElement* depayloader);
constexpr int keyFrameRetryMs = 250;

// Sizes each receiving jitter buffer from the round trip its retransmissions took and the jitter
// it measured: a few tens of milliseconds on a clean link, enough for one retransmission on a
// lossy one. Main thread, once a second.
void tuneJitterBuffers(GstBin* pipeline);
constexpr unsigned minJitterLatencyMs = 20;
constexpr unsigned maxJitterLatencyMs = 400;

} // namespace corvane::webrtc
