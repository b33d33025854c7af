/*
 * Adapts a GStreamer video path to the link and to what the screen shows, mostly through pad
 * probes. On the sending side one probe thins raw frames before encoding, another thins key-frame
 * requests, and a caps change resizes the picture. On the receiving side three probes around the
 * depayloader share one state that repeats unanswered key-frame requests, while jitter buffers are
 * resized from their own statistics. prepareRtpBin has to run before a description is applied,
 * because its handlers reach only elements created after they are connected.
 */
#include "webrtc/video_adaptation.h"

#include "core/log.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

namespace corvane::webrtc {

namespace {

// Byte-for-byte comparison. A buffer that cannot be mapped counts as different, so the frame is
// sent rather than dropped.
bool samePicture(GstBuffer* a, GstBuffer* b) {
    if (gst_buffer_get_size(a) != gst_buffer_get_size(b))
        return false;
    GstMapInfo ma, mb;
    if (!gst_buffer_map(a, &ma, GST_MAP_READ))
        return false;
    bool same = false;
    if (gst_buffer_map(b, &mb, GST_MAP_READ)) {
        same = ma.size == mb.size && std::memcmp(ma.data, mb.data, ma.size) == 0;
        gst_buffer_unmap(b, &mb);
    }
    gst_buffer_unmap(a, &ma);
    return same;
}

// Applies the rate limit first and the costlier picture comparison second. `previous` is the last
// frame let through, not the last one seen, so slow changes add up against it until they show. The
// first frame passes both tests because there is no `previous` yet.
GstPadProbeReturn gateFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& gate = **static_cast<std::shared_ptr<FrameGate>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    const gint64 now = g_get_monotonic_time();
    const gint64 sinceLast = now - gate.lastPassedUs;
    // The clamp also keeps the division below away from zero. At 30 fps a frame passes once 33333
    // - 5000 = 28333 µs have gone by since the last one.
    const int fps = std::clamp(gate.maxFps.load(), 1, 60);
    // A little early is fine: the capture's own clock ticks at about the same rate.
    if (gate.previous && sinceLast < 1000 * 1000 / fps - 5000)
        return GST_PAD_PROBE_DROP;
    // Drops leave lastPassedUs alone, so after a second without a passed frame this test is
    // skipped and even an identical picture goes out.
    if (gate.previous && sinceLast < FrameGate::repeatStillEveryUs &&
        samePicture(buffer, gate.previous.get())) {
        gate.unchanged.fetch_add(1, std::memory_order_relaxed);
        return GST_PAD_PROBE_DROP;
    }
    // Holding a reference keeps the pixels without a copy. It also makes the buffer non-writable,
    // so an element downstream has to copy it before changing it, and the next comparison sees the
    // frame as captured.
    gate.previous.reset(gst_buffer_ref(buffer));
    gate.lastPassedUs = now;
    gate.passed.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// Owned by a single probe. `any` lets the first request through whatever the clock reads.
struct KeyFrameFloor {
    int floorMs = 0;
    gint64 lastUs = 0;
    bool any = false;
};

GstPadProbeReturn limitKeyFrames(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& floor = *static_cast<KeyFrameFloor*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || !gst_video_event_is_force_key_unit(event))
        return GST_PAD_PROBE_OK;
    // Upstream events of one pad arrive one at a time (under the stream lock of the sender's
    // RTCP thread), so the plain fields need no lock.
    const gint64 now = g_get_monotonic_time();
    // A dropped request does not move lastUs, so constant asking cannot starve the peer. With a
    // floor of 100 ms, requests at 0, 40 and 110 ms give pass, drop, pass.
    if (floor.any && now - floor.lastUs < gint64(floor.floorMs) * 1000)
        return GST_PAD_PROBE_DROP;
    floor.any = true;
    floor.lastUs = now;
    return GST_PAD_PROBE_OK;
}

// Shared by the three receiving probes, which can run on different threads, hence the atomics.
struct KeyFrameRetry {
    std::atomic<bool> waiting{false};
    std::atomic<gint64> lastRequestUs{0};
};

KeyFrameRetry& retryOf(gpointer data) {
    return **static_cast<std::shared_ptr<KeyFrameRetry>*>(data);
}

// Upstream through the depayloader's sink pad: the requests of the depayloader, the decoder and
// this retry alike.
GstPadProbeReturn noteKeyFrameRequest(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && gst_video_event_is_force_key_unit(event)) {
        KeyFrameRetry& retry = retryOf(data);
        // The time is stored before the flag: a packet thread that sees `waiting` newly set must
        // not measure from an older request and ask again at once.
        retry.lastRequestUs = g_get_monotonic_time();
        retry.waiting = true;
    }
    return GST_PAD_PROBE_OK;
}

// Depayloaded pictures: a key frame ends the wait.
GstPadProbeReturn noteKeyFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // A buffer without the delta flag can be decoded on its own, which makes it a key frame.
    if (buffer && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        retryOf(data).waiting = false;
    return GST_PAD_PROBE_OK;
}

// Incoming packets keep the clock: a request unanswered for too long goes out again.
GstPadProbeReturn retryKeyFrameRequest(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    // An event pushed on a sink pad travels upstream and passes noteKeyFrameRequest on the same
    // pad, which restarts the interval. With a request at 0 ms and a packet every 30 ms, the retry
    // leaves with the packet at 270 ms. While no packets arrive, nothing is sent.
    KeyFrameRetry& retry = retryOf(data);
    if (retry.waiting && g_get_monotonic_time() - retry.lastRequestUs >= gint64(keyFrameRetryMs) * 1000)
        gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    return GST_PAD_PROBE_OK;
}

} // namespace

// Each probe gets its own heap-allocated shared_ptr, deleted when that probe is removed, so the
// state lives as long as the last of them.
void installKeyFrameRetry(GstElement* depayloader) {
    auto retry = std::make_shared<KeyFrameRetry>();
    const auto add = [&](const char* padName, GstPadProbeType type, GstPadProbeCallback callback) {
        gst::ObjectPtr<GstPad> pad(gst_element_get_static_pad(depayloader, padName));
        if (pad)
            gst_pad_add_probe(
                pad.get(), type, callback, new std::shared_ptr<KeyFrameRetry>(retry),
                [](gpointer data) { delete static_cast<std::shared_ptr<KeyFrameRetry>*>(data); });
    };
    add("sink", GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, noteKeyFrameRequest);
    add("src", GST_PAD_PROBE_TYPE_BUFFER, noteKeyFrame);
    add("sink", GST_PAD_PROBE_TYPE_BUFFER, retryKeyFrameRequest);
}

// The probe holds its own share of the gate, so a caller that keeps another can change maxFps and
// read the counters while frames flow.
void installFrameGate(GstPad* pad, std::shared_ptr<FrameGate> gate) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, gateFrame,
                      new std::shared_ptr<FrameGate>(std::move(gate)),
                      [](gpointer data) { delete static_cast<std::shared_ptr<FrameGate>*>(data); });
}

void installKeyFrameFloor(GstPad* encoderSource, int floorMs) {
    auto* floor = new KeyFrameFloor;
    floor->floorMs = floorMs;
    gst_pad_add_probe(encoderSource, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, limitKeyFrames, floor,
                      [](gpointer data) { delete static_cast<KeyFrameFloor*>(data); });
}

// Relies on two element names inside the bin: "scale", whose input shows the captured size, and
// "scaler", whose caps property sets the size wanted.
bool setPictureScale(GstElement* captureBin, double scale) {
    gst::Element scaler = gst::Element::adopt(gst_bin_get_by_name(GST_BIN(captureBin), "scaler"));
    gst::Element scaleElement = gst::Element::adopt(gst_bin_get_by_name(GST_BIN(captureBin), "scale"));
    if (!scaler || !scaleElement)
        return false;
    // Measured in front of the scaling, so repeated calls do not compound: 0.5 set twice is still
    // half.
    gst::ObjectPtr<GstPad> input(gst_element_get_static_pad(scaleElement.get(), "sink"));
    gst::CapsPtr captured(input ? gst_pad_get_current_caps(input.get()) : nullptr);
    GstVideoInfo info;
    if (!captured || !gst_video_info_from_caps(&info, captured.get()))
        return false;
    gst::CapsPtr wanted;
    // Caps without a size leave the captured one in place, so a scale above 1 does not enlarge.
    if (scale >= 1.0) {
        wanted.reset(gst_caps_new_empty_simple("video/x-raw"));
    } else {
        // Rounds to the nearest even number, at least 2: 1366 at 0.5 is 683, and int(341.5 + 0.5)
        // * 2 gives 684.
        const int width = std::max(2, int(info.width * scale / 2 + 0.5) * 2);
        const int height = std::max(2, int(info.height * scale / 2 + 0.5) * 2);
        wanted.reset(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT,
                                         height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
    }
    GstCaps* rawCurrent = nullptr;
    g_object_get(scaler.get(), "caps", &rawCurrent, nullptr);
    gst::CapsPtr current(rawCurrent);
    // Setting the same scale again ends here, without a new negotiation or log line.
    if (current && gst_caps_is_equal(current.get(), wanted.get()))
        return true;
    g_object_set(scaler.get(), "caps", wanted.get(), nullptr);
    corvane::log(QStringLiteral("video: pictures sent at %1 of %2x%3")
                     .arg(std::min(scale, 1.0), 0, 'f', 2)
                     .arg(info.width)
                     .arg(info.height));
    return true;
}

namespace {

void onRtpBinElement(GstBin*, GstElement* element, gpointer) {
    // Matched by factory name, which stays the same whatever the instance is called.
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "rtpsession") != 0)
        return;
    g_object_set(element, "rtcp-rr-bandwidth", gint(rtcpBandwidth), "rtcp-rs-bandwidth", gint(rtcpBandwidth),
                 nullptr);
}

} // namespace

void prepareRtpBin(GstElement* webrtc) {
    gst::Element rtpbin = gst::Element::adopt(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
    if (!rtpbin) {
        corvane::log(QStringLiteral("video: no RTP bin in webrtcbin, lost packets are not asked for again"));
        return;
    }
    // Connected after webrtcbin's own handler, so this one has the last word.
    g_signal_connect(rtpbin.get(), "new-jitterbuffer",
                     G_CALLBACK(+[](GstElement*, GstElement* jitterBuffer, guint, guint, gpointer) {
                         // Only a gap asks: a packet merely expected by now is often one the
                         // sender has not sent yet (a still screen, a slow key frame), and
                         // asking for it ends in declaring it lost and breaking the picture.
                         g_object_set(jitterBuffer, "do-retransmission", TRUE, "rtx-next-seqnum", FALSE,
                                      nullptr);
                     }),
                     nullptr);
    // Sessions are made when a description is applied, after this.
    g_signal_connect(rtpbin.get(), "element-added", G_CALLBACK(onRtpBinElement), nullptr);
}

void tuneJitterBuffers(GstBin* pipeline) {
    GstIterator* it = gst_bin_iterate_all_by_element_factory_name(pipeline, "rtpjitterbuffer");
    if (!it)
        return;
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
            auto* jitterBuffer = GST_ELEMENT(g_value_get_object(&item));
            GstStructure* raw = nullptr;
            g_object_get(jitterBuffer, "stats", &raw, nullptr);
            gst::StructurePtr stats(raw);
            // Statistics not yet available count as zero, which pulls the target down to the
            // minimum.
            guint64 rttNs = 0, jitterNs = 0;
            if (stats) {
                gst_structure_get_uint64(stats.get(), "rtx-rtt", &rttNs);
                gst_structure_get_uint64(stats.get(), "avg-jitter", &jitterNs);
            }
            // One retransmission must fit, with the jitter on top; grow at once, shrink slowly.
            const double wanted =
                double(minJitterLatencyMs) + 1.5 * double(rttNs) / 1e6 + 2.0 * double(jitterNs) / 1e6;
            guint current = 0;
            g_object_get(jitterBuffer, "latency", &current, nullptr);
            // A round trip of 80 ms with 5 ms of jitter wants 20 + 120 + 10 = 150 ms. From 40 ms
            // that is set at once; from 200 ms successive calls give 180, 162 and 150.
            guint next = guint(std::clamp(wanted, double(minJitterLatencyMs), double(maxJitterLatencyMs)));
            if (next < current)
                next = std::max(next, guint(current * 0.9));
            if (next != current) {
                g_object_set(jitterBuffer, "latency", next, nullptr);
                if (std::max(next, current) - std::min(next, current) >= 10)
                    corvane::log(
                        QStringLiteral("video: jitter buffer %1 ms (retransmission round trip %2 ms, "
                                       "jitter %3 ms)")
                            .arg(next)
                            .arg(double(rttNs) / 1e6, 0, 'f', 0)
                            .arg(double(jitterNs) / 1e6, 0, 'f', 0));
            }
            // Releases the element but keeps the value's type, as the iterator needs for its next
            // item.
            g_value_reset(&item);
            break;
        }
        // The pipeline changed during the walk, which starts over; a buffer already handled may be
        // adjusted again.
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it);
            break;
        default:
            done = true;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

} // namespace corvane::webrtc
