#pragma once

// The private side of MediaStream and MediaStreamTrack, shared with PeerConnection and
// VideoRenderer. Private to app/webrtc.

#include "webrtc/bitrate_controller.h"
#include "webrtc/gst_handles.h"
#include "webrtc/media_stream.h"

#include <QImage>

#include <mutex>

namespace corvane::webrtc {

struct FrameGate;

// Where decoded frames of a remote track go: a renderer's slot. Called on streaming threads.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void pushFrame(QImage frame) = 0;
};

// The decoded frames of one remote track, shared between the decoding chain (streaming thread)
// and the track. Holds only the sink the frames go to, never frames.
class FrameSource {
public:
    void setSink(std::shared_ptr<FrameSink> sink);
    // Streaming thread.
    void push(QImage frame);
    void stop();

private:
    std::mutex m_mutex;
    std::shared_ptr<FrameSink> m_sink;
    bool m_stopped = false;
};

struct MediaStreamTrack::Impl {
    QString id;
    bool remote = false;

    // Local capture: the chain from the screen to RTP packets, a bin with one source pad.
    gst::Element captureBin;
    // Which frames reach the encoder, and the encoder's bitrate range for the captured size.
    std::shared_ptr<FrameGate> gate;
    BitrateLimits limits;
    bool addedToConnection = false;
    bool stopped = false;
    QFuture<void> stopping;

    // Remote video.
    std::shared_ptr<FrameSource> frames;
};

struct MediaStream::Impl {
    QString id;
    QList<std::shared_ptr<MediaStreamTrack>> tracks;
    bool disposed = false;
    QFuture<void> disposing;
};

// A new identifier for a stream or track.
QString newMediaId();

// The capture chain of one screen's area: ximagesrc to RTP H.264 packets for webrtcbin.
// The frame gate in it goes to `gate`.
gst::Element makeCaptureBin(const ScreenSource& screen, double frameRate, std::shared_ptr<FrameGate>* gate);
// The same chain fed by a PipeWire stream. A still screen sends no frames through PipeWire; the
// source repeats the last one every `pipeWireKeepAliveMs`, which the frame gate lets through as
// its once-a-second repeat.
gst::Element makePipeWireCaptureBin(const PipeWireScreen& screen, double frameRate,
                                    std::shared_ptr<FrameGate>* gate);
constexpr int pipeWireKeepAliveMs = 500;
// A stream with one track capturing `screen`, as getDisplayMedia hands it out, without checking
// that the screen is there: the display is opened when the capture starts. Null when the chain
// cannot be built.
std::shared_ptr<MediaStream> captureScreen(const ScreenSource& screen, double frameRate);
// The receiving chain of a remote video pad: depayloader to appsink, frames into `frames`.
gst::Element makeReceiveBin(const std::shared_ptr<FrameSource>& frames);

// Streaming thread: links a source pad webrtcbin added. A video pad gets the receiving chain into
// `frames`; anything else is swallowed so that no pad is left unlinked.
struct RemotePad {
    bool video = false;
    bool linked = false;
    QString streamId; // as the peer announced it, or empty
};
RemotePad linkRemotePad(GstBin* pipeline, GstPad* pad, const std::shared_ptr<FrameSource>& frames);
// Main thread: the remote track and stream of a linked video pad.
std::pair<std::shared_ptr<MediaStreamTrack>, std::shared_ptr<MediaStream>>
makeRemoteStream(const std::shared_ptr<FrameSource>& frames, const QString& streamId);

// RTP caps of the video we send and accept; the payload type is fixed on both sides.
constexpr const char* videoRtpCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000";

} // namespace corvane::webrtc
