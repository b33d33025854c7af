#include "webrtc/media_stream.h"

#include "core/async.h"
#include "webrtc/bitrate_controller.h"
#include "webrtc/gst_runtime.h"
#include "webrtc/media_stream_impl.h"
#include "webrtc/screen_area.h"
#include "webrtc/video_adaptation.h"
#include "webrtc/webrtc_error.h"

#include <QUuid>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

namespace corvane::webrtc {

// --- FrameSource ---------------------------------------------------------------------------------

void FrameSource::setSink(std::shared_ptr<FrameSink> sink) {
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
}

void FrameSource::push(QImage frame) {
    std::shared_ptr<FrameSink> sink;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        sink = m_sink;
    }
    // Outside the lock: the sink takes its own.
    if (sink)
        sink->pushFrame(std::move(frame));
}

void FrameSource::stop() {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_sink.reset();
}

QString newMediaId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// --- Chains --------------------------------------------------------------------------------------

namespace {

bool addAndLink(GstBin* bin, std::initializer_list<GstElement*> chain) {
    for (GstElement* element : chain) {
        if (!element)
            return false;
        gst_bin_add(bin, element);
    }
    GstElement* previous = nullptr;
    for (GstElement* element : chain) {
        if (previous && !gst_element_link(previous, element))
            return false;
        previous = element;
    }
    return true;
}

gst::Element capsFilter(const char* caps) {
    gst::Element filter = gst::makeElement("capsfilter");
    gst::CapsPtr parsed(gst_caps_from_string(caps));
    if (filter)
        g_object_set(filter.get(), "caps", parsed.get(), nullptr);
    return filter;
}

void addGhostPad(GstElement* bin, GstElement* inner, const char* innerPad, const char* name) {
    gst::ObjectPtr<GstPad> target(gst_element_get_static_pad(inner, innerPad));
    gst_element_add_pad(bin, gst_ghost_pad_new(name, target.get()));
}

// Wraps the mapped frame in a QImage without copying; the frame stays mapped (and its buffer
// referenced) until the last copy of the image goes.
QImage imageOf(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps))
        return {};
    auto* frame = new GstVideoFrame;
    if (!gst_video_frame_map(frame, &info, buffer, GST_MAP_READ)) {
        delete frame;
        return {};
    }
    return QImage(
        static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)), GST_VIDEO_FRAME_WIDTH(frame),
        GST_VIDEO_FRAME_HEIGHT(frame), GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0), QImage::Format_RGB32,
        [](void* data) {
            auto* mapped = static_cast<GstVideoFrame*>(data);
            gst_video_frame_unmap(mapped);
            delete mapped;
        },
        frame);
}

GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    QImage image = imageOf(sample.get());
    if (!image.isNull())
        (*static_cast<std::shared_ptr<FrameSource>*>(data))->push(std::move(image));
    return GST_FLOW_OK;
}

} // namespace

namespace {

// The chain from a screen source to RTP H.264 packets for webrtcbin: `rawCaps` right after the
// source, the frame gate (to `gate`) on the raw frames, scaling, conversion, the encoder sized
// for `size`, the payloader.
gst::Element makeEncodingBin(gst::Element source, const char* rawCaps, QSize size, int maxFps,
                             std::shared_ptr<FrameGate>* gate) {
    gst::Element bin = gst::Element::adopt(gst_bin_new("capture"));
    gst::Element rate = capsFilter(rawCaps);
    // Capture runs ahead of the encoder in its own thread; a frame the encoder cannot take yet is
    // replaced by the next one instead of piling up as delay.
    gst::Element queue = gst::makeElement("queue");
    if (queue) {
        g_object_set(queue.get(), "max-size-buffers", guint(1), "max-size-bytes", guint(0), "max-size-time",
                     guint64(0), nullptr);
        gst_util_set_object_arg(G_OBJECT(queue.get()), "leaky", "downstream");
    }
    // Full size until the link is too poor for it (setPictureScale).
    gst::Element scale = gst::makeElement("videoscale", "scale");
    gst::Element scaler = capsFilter("video/x-raw");
    if (scaler)
        gst_object_set_name(GST_OBJECT(scaler.get()), "scaler");
    gst::Element convert = gst::makeElement("videoconvert");
    gst::Element i420 = capsFilter("video/x-raw,format=I420");
    gst::Element encoder = gst::makeVideoEncoder(bitrateLimitsFor(size).ceilingKbps);
    // Browsers refuse a High profile offer, and webrtcbin then aborts: keep to Constrained Baseline.
    gst::Element profile = capsFilter("video/x-h264,profile=constrained-baseline");
    gst::Element payloader = gst::makeElement("rtph264pay");
    if (payloader) {
        g_object_set(payloader.get(), "config-interval", gint(-1), "pt", guint(96), nullptr);
        gst_util_set_object_arg(G_OBJECT(payloader.get()), "aggregate-mode", "zero-latency");
    }
    gst::Element rtpCaps = capsFilter(videoRtpCaps);
    if (!addAndLink(GST_BIN(bin.get()),
                    {source.get(), rate.get(), queue.get(), scale.get(), scaler.get(), convert.get(),
                     i420.get(), encoder.get(), profile.get(), payloader.get(), rtpCaps.get()}))
        return {};
    addGhostPad(bin.get(), rtpCaps.get(), "src", "src");
    auto frameGate = std::make_shared<FrameGate>();
    frameGate->maxFps = maxFps;
    gst::ObjectPtr<GstPad> raw(gst_element_get_static_pad(queue.get(), "src"));
    installFrameGate(raw.get(), frameGate);
    gst::ObjectPtr<GstPad> encoded(gst_element_get_static_pad(encoder.get(), "src"));
    installKeyFrameFloor(encoded.get(), keyFrameFloorMs);
    if (gate)
        *gate = std::move(frameGate);
    return bin;
}

std::pair<gint, gint> frameRateFraction(double frameRate) {
    gint num = 30, den = 1;
    gst_util_double_to_fraction(frameRate > 0 ? frameRate : 30.0, &num, &den);
    return {num, std::max(den, 1)};
}

std::shared_ptr<MediaStream> streamOfCapture(gst::Element bin, std::shared_ptr<FrameGate> gate, QSize size) {
    auto trackImpl = std::make_unique<MediaStreamTrack::Impl>();
    trackImpl->id = newMediaId();
    trackImpl->captureBin = std::move(bin);
    trackImpl->gate = std::move(gate);
    trackImpl->limits = bitrateLimitsFor(size);
    auto track = std::make_shared<MediaStreamTrack>(std::move(trackImpl));
    auto streamImpl = std::make_unique<MediaStream::Impl>();
    streamImpl->id = newMediaId();
    streamImpl->tracks = {track};
    return std::make_shared<MediaStream>(std::move(streamImpl));
}

} // namespace

gst::Element makeCaptureBin(const ScreenSource& screen, double frameRate, std::shared_ptr<FrameGate>* gate) {
    gst::Element source = gst::makeElement("ximagesrc", "screen");
    if (source) {
        // Damage tracking only pays off for still screens and costs on busy ones.
        g_object_set(source.get(), "use-damage", FALSE, "show-pointer", TRUE, nullptr);
        if (!screen.id.isEmpty())
            g_object_set(source.get(), "display-name", screen.id.toUtf8().constData(), nullptr);
        // Only the shared monitor, the same area input is placed on (the corners are inclusive).
        g_object_set(source.get(), "startx", guint(screen.x), "starty", guint(screen.y), "endx",
                     guint(screen.x + screen.width - 1), "endy", guint(screen.y + screen.height - 1),
                     nullptr);
    }
    const auto [num, den] = frameRateFraction(frameRate);
    const QByteArray rawCaps = QStringLiteral("video/x-raw,framerate=%1/%2").arg(num).arg(den).toUtf8();
    return makeEncodingBin(std::move(source), rawCaps.constData(), QSize(screen.width, screen.height),
                           num / den, gate);
}

gst::Element makePipeWireCaptureBin(const PipeWireScreen& screen, double frameRate,
                                    std::shared_ptr<FrameGate>* gate) {
    gst::Element source = gst::makeElement("pipewiresrc", "screen");
    if (source) {
        // The source connects with a copy of the descriptor; ours stays with the caller.
        if (screen.fd >= 0)
            g_object_set(source.get(), "fd", gint(screen.fd), nullptr);
        const QByteArray path = QByteArray::number(screen.node);
        // Frames come through shared memory without a GPU; always-copy lets the compositor reuse
        // its buffer at once instead of waiting for the encoder.
        g_object_set(source.get(), "path", path.constData(), "always-copy", TRUE, "keepalive-time",
                     gint(pipeWireKeepAliveMs), "do-timestamp", TRUE, nullptr);
    }
    // The compositor sends frames as the screen changes, at a rate of its own: the frame gate
    // holds the rate, so the caps here fix none.
    const auto [num, den] = frameRateFraction(frameRate);
    return makeEncodingBin(std::move(source), "video/x-raw", QSize(screen.width, screen.height), num / den,
                           gate);
}

gst::Element makeReceiveBin(const std::shared_ptr<FrameSource>& frames) {
    gst::Element bin = gst::Element::adopt(gst_bin_new(nullptr));
    gst::Element depay = gst::makeElement("rtph264depay");
    if (depay) {
        // Ask the sender for a key frame when the picture cannot be decoded (lost start, loss).
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(depay.get()), "request-keyframe"))
            g_object_set(depay.get(), "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
        installKeyFrameRetry(depay.get());
    }
    gst::Element decoder = gst::makeVideoDecoder();
    gst::Element convert = gst::makeElement("videoconvert");
    // BGRx is QImage::Format_RGB32 on little-endian machines.
    gst::Element format = capsFilter("video/x-raw,format=BGRx");
    gst::Element sink = gst::makeElement("appsink");
    if (sink) {
        // Only the newest frame matters; the renderer drops what it has not shown.
        g_object_set(sink.get(), "sync", FALSE, "max-buffers", guint(1), "drop", TRUE, "enable-last-sample",
                     FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onSample;
        gst_app_sink_set_callbacks(
            GST_APP_SINK(sink.get()), &callbacks, new std::shared_ptr<FrameSource>(frames),
            [](gpointer data) { delete static_cast<std::shared_ptr<FrameSource>*>(data); });
    }
    if (!addAndLink(GST_BIN(bin.get()),
                    {depay.get(), decoder.get(), convert.get(), format.get(), sink.get()}))
        return {};
    addGhostPad(bin.get(), depay.get(), "sink", "sink");
    return bin;
}

RemotePad linkRemotePad(GstBin* pipeline, GstPad* pad, const std::shared_ptr<FrameSource>& frames) {
    RemotePad result;
    gst::CapsPtr caps(gst_pad_get_current_caps(pad));
    if (!caps)
        caps.reset(gst_pad_query_caps(pad, nullptr));
    const GstStructure* s =
        caps && !gst_caps_is_empty(caps.get()) ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    const char* media = s ? gst_structure_get_string(s, "media") : nullptr;
    const char* encoding = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
    if (!media || g_strcmp0(media, "video") != 0 ||
        g_ascii_strcasecmp(encoding ? encoding : "", "H264") != 0) {
        gst::Element sink = gst::makeElement("fakesink");
        gst_bin_add(pipeline, sink.get());
        gst::ObjectPtr<GstPad> sinkPad(gst_element_get_static_pad(sink.get(), "sink"));
        gst_pad_link(pad, sinkPad.get());
        gst_element_sync_state_with_parent(sink.get());
        return result;
    }
    result.video = true;
    gst::Element bin = makeReceiveBin(frames);
    if (!bin)
        return result;
    gst_bin_add(pipeline, bin.get());
    gst::ObjectPtr<GstPad> sinkPad(gst_element_get_static_pad(bin.get(), "sink"));
    if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK)
        return result;
    gst_element_sync_state_with_parent(bin.get());
    result.linked = true;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "msid")) {
        gchar* raw = nullptr;
        g_object_get(pad, "msid", &raw, nullptr);
        gst::CharPtr msid(raw);
        if (msid)
            result.streamId = QString::fromUtf8(msid.get());
    }
    return result;
}

std::pair<std::shared_ptr<MediaStreamTrack>, std::shared_ptr<MediaStream>>
makeRemoteStream(const std::shared_ptr<FrameSource>& frames, const QString& streamId) {
    auto trackImpl = std::make_unique<MediaStreamTrack::Impl>();
    trackImpl->id = newMediaId();
    trackImpl->remote = true;
    trackImpl->frames = frames;
    auto track = std::make_shared<MediaStreamTrack>(std::move(trackImpl));
    auto streamImpl = std::make_unique<MediaStream::Impl>();
    streamImpl->id = streamId.isEmpty() ? newMediaId() : streamId;
    streamImpl->tracks = {track};
    return {track, std::make_shared<MediaStream>(std::move(streamImpl))};
}

// --- Screens -------------------------------------------------------------------------------------

QList<ScreenSource> screenSources() {
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty() || !gst::requireElements({"ximagesrc"}).isEmpty())
        return {};
    const std::optional<ScreenLayout> layout = readScreenLayout(display);
    if (!layout || layout->screen.isEmpty())
        return {};
    const QRect area = captureArea(layout->monitors, layout->screen);
    ScreenSource screen;
    screen.id = display;
    screen.name = QStringLiteral("Schermo principale");
    screen.x = area.x();
    screen.y = area.y();
    screen.width = area.width();
    screen.height = area.height();
    return {screen};
}

QFuture<std::shared_ptr<MediaStream>> getDisplayMedia(const DisplayMediaConstraints& constraints) {
    using Result = std::shared_ptr<MediaStream>;
    if (QString error = gst::requireCaptureElements(); !error.isEmpty())
        return QtFuture::makeExceptionalFuture<Result>(WebRtcError(error));
    std::optional<ScreenSource> chosen;
    for (const ScreenSource& source : screenSources()) {
        if (source.id == constraints.sourceId)
            chosen = source;
    }
    if (!chosen)
        return QtFuture::makeExceptionalFuture<Result>(
            WebRtcError(QStringLiteral("Schermo non disponibile per la cattura")));
    std::shared_ptr<MediaStream> stream = captureScreen(*chosen, constraints.frameRate);
    if (!stream)
        return QtFuture::makeExceptionalFuture<Result>(
            WebRtcError(QStringLiteral("Impossibile avviare la cattura dello schermo")));
    return QtFuture::makeReadyFuture(std::move(stream));
}

std::shared_ptr<MediaStream> captureScreen(const ScreenSource& screen, double frameRate) {
    std::shared_ptr<FrameGate> gate;
    gst::Element bin = makeCaptureBin(screen, frameRate, &gate);
    if (!bin)
        return nullptr;
    return streamOfCapture(std::move(bin), std::move(gate), QSize(screen.width, screen.height));
}

QFuture<std::shared_ptr<MediaStream>> capturePipeWire(const PipeWireScreen& screen, double frameRate) {
    using Result = std::shared_ptr<MediaStream>;
    if (QString error = gst::requireCaptureElements("pipewiresrc"); !error.isEmpty())
        return QtFuture::makeExceptionalFuture<Result>(WebRtcError(error));
    std::shared_ptr<FrameGate> gate;
    gst::Element bin = makePipeWireCaptureBin(screen, frameRate, &gate);
    if (!bin || screen.width < 2 || screen.height < 2)
        return QtFuture::makeExceptionalFuture<Result>(
            WebRtcError(QStringLiteral("Impossibile avviare la cattura dello schermo")));
    return QtFuture::makeReadyFuture(
        streamOfCapture(std::move(bin), std::move(gate), QSize(screen.width, screen.height)));
}

// --- MediaStreamTrack, MediaStream ---------------------------------------------------------------

MediaStreamTrack::MediaStreamTrack(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

MediaStreamTrack::~MediaStreamTrack() {
    if (d->frames)
        d->frames->stop();
    if (d->captureBin && d->addedToConnection && !d->stopped) {
        // The pipeline outlives the track; stop producing into it.
        d->stopped = true;
        gst_element_set_locked_state(d->captureBin.get(), TRUE);
        gst::runOffMainThread([bin = d->captureBin] { gst_element_set_state(bin.get(), GST_STATE_NULL); },
                              [] {});
    }
}

QString MediaStreamTrack::id() const {
    return d->id;
}

QString MediaStreamTrack::kind() const {
    return QStringLiteral("video");
}

bool MediaStreamTrack::isRemote() const {
    return d->remote;
}

QFuture<void> MediaStreamTrack::stop() {
    if (d->stopped)
        return d->stopping.isValid() ? d->stopping : QtFuture::makeReadyFuture();
    d->stopped = true;
    if (d->frames)
        d->frames->stop();
    if (!d->captureBin || !d->addedToConnection) {
        d->stopping = QtFuture::makeReadyFuture();
        return d->stopping;
    }
    // The capture sits in the connection's running pipeline: take it out of the pipeline's state
    // changes and stop it alone, off this thread, since joining its threads takes a while.
    gst_element_set_locked_state(d->captureBin.get(), TRUE);
    Completer<void> done;
    d->stopping = done.future();
    gst::runOffMainThread([bin = d->captureBin] { gst_element_set_state(bin.get(), GST_STATE_NULL); },
                          [done] { done.finish(); });
    return d->stopping;
}

MediaStream::MediaStream(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

MediaStream::~MediaStream() = default;

QString MediaStream::id() const {
    return d->id;
}

QList<std::shared_ptr<MediaStreamTrack>> MediaStream::tracks() const {
    return d->tracks;
}

QFuture<void> MediaStream::dispose() {
    if (d->disposed)
        return d->disposing.isValid() ? d->disposing : QtFuture::makeReadyFuture();
    d->disposed = true;
    QList<QFuture<void>> stops;
    for (const std::shared_ptr<MediaStreamTrack>& track : d->tracks)
        stops << track->stop();
    const QList<std::shared_ptr<MediaStreamTrack>> tracks = std::exchange(d->tracks, {});
    if (stops.isEmpty()) {
        d->disposing = QtFuture::makeReadyFuture();
        return d->disposing;
    }
    // The tracks are released once every capture has stopped.
    d->disposing =
        QtFuture::whenAll(stops.begin(), stops.end()).then([tracks](const QList<QFuture<void>>&) {});
    return d->disposing;
}

} // namespace corvane::webrtc
