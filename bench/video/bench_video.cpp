// Screen video from capture to decoded frame, both peers in this process on loopback.
//
// A full-screen X window changes its whole content about 60 times a second and writes a frame
// number into it as large blocks; the host side captures the screen (ximagesrc, 30 fps), encodes
// and sends it; the viewer side decodes it into a VideoRenderer, reads the number back and looks
// up when that frame was painted. Printed: frames per second received, paint-to-decoded latency
// (p50, p95, max; it includes up to one capture interval of waiting for the next capture, as a
// real screen change would), and the process's CPU time per received frame (host and viewer
// together, since both run here).
//
// On an X display the same pattern then goes through a bare GStreamer pipeline for as long
// (ximagesrc, videoconvert, x264enc with the program's settings, avdec_h264, videoconvert to
// BGRx, an appsink; no RTP, no WebRTC, no main thread), and the two CPU figures are printed side
// by side with their ratio: what the program adds to the work the video itself needs.
//
// Usage: DISPLAY=:N bench_video [seconds]   (an X screen of 1920x1080 is the reference)
//        bench_video [seconds] --pipewire   on a GNOME Wayland desktop: the same pattern in a
//        full-screen Qt window, captured from the compositor's PipeWire stream (its own
//        remote-desktop interface, which asks no one) as a Wayland host captures it.
//        bench/video/pipewire_vs_ximagesrc.py runs both on 1920x1080 screens in one go.

#include "test_pattern.h"

#include "webrtc/bitrate_controller.h"
#include "webrtc/gst_runtime.h"
#include "webrtc/media_stream.h"
#include "webrtc/peer_connection.h"

#include "support/futures.h"
#include "wayland/mutter_session.h"
#include "webrtc/video_renderer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonArray>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

using namespace corvane::webrtc;

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for that long, sleeping while nothing happens: a loop that polls would
// count its own spinning as CPU per frame.
void runEventsFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

// The pattern in a full-screen Qt window, for a Wayland desktop; a frame counts as painted once
// its paint event has run (the compositor gets it at the commit that follows).
class PatternWindow : public QRasterWindow {
public:
    std::function<void(std::uint16_t)> painted;
    void show(std::uint16_t code) {
        m_code = code;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        TestPattern::draw(painter, size(), m_code);
        if (painted)
            painted(m_code);
    }

private:
    std::uint16_t m_code = 0;
};

// The reference: capture, encode, decode and convert with nothing else. Frames are counted and
// read on the appsink's streaming thread; the main thread only keeps painting.
class BarePipeline {
public:
    struct Seen {
        std::uint16_t code;
        Clock::time_point at;
    };

    explicit BarePipeline(const ScreenSource& screen) {
        const QString description =
            QStringLiteral("ximagesrc display-name=%1 use-damage=false show-pointer=true startx=%2 starty=%3 "
                           "endx=%4 endy=%5 ! video/x-raw,framerate=30/1 "
                           "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream "
                           "! videoconvert ! video/x-raw,format=I420 "
                           "! x264enc tune=zerolatency speed-preset=ultrafast bitrate=%6 key-int-max=60 "
                           "! video/x-h264,profile=constrained-baseline ! avdec_h264 thread-type=slice "
                           "! videoconvert ! video/x-raw,format=BGRx "
                           "! appsink name=sink sync=false max-buffers=1 drop=true enable-last-sample=false")
                .arg(screen.id)
                .arg(screen.x)
                .arg(screen.y)
                .arg(screen.x + screen.width - 1)
                .arg(screen.y + screen.height - 1)
                .arg(bitrateLimitsFor(QSize(screen.width, screen.height)).ceilingKbps);
        GError* error = nullptr;
        m_pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
        if (error) {
            std::fprintf(stderr, "bench_video: bare pipeline: %s\n", error->message);
            g_error_free(error);
        }
        if (!m_pipeline)
            return;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "sink");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* appSink, gpointer data) {
            static_cast<BarePipeline*>(data)->onSample(appSink);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        gst_object_unref(sink);
    }

    ~BarePipeline() {
        if (m_pipeline) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            gst_object_unref(m_pipeline);
        }
    }

    bool start() {
        return m_pipeline && gst_element_set_state(m_pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }
    quint64 decoded() const { return m_decoded; }
    std::vector<Seen> takeSeen() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_seen, {});
    }

private:
    void onSample(GstAppSink* sink) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return;
        ++m_decoded;
        GstVideoInfo info;
        GstVideoFrame frame;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
            gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
            const QImage image(static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                               GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                               GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_RGB32);
            if (const std::optional<std::uint16_t> code = TestPattern::read(image)) {
                std::lock_guard lock(m_mutex);
                m_seen.push_back({*code, Clock::now()});
            }
            gst_video_frame_unmap(&frame);
        }
        gst_sample_unref(sample);
    }

    GstElement* m_pipeline = nullptr;
    std::atomic<quint64> m_decoded{0};
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

} // namespace

int main(int argc, char** argv) {
    // Loopback only, whatever the environment says otherwise.
    qputenv("CORVANE_ICE_ADDRESSES", "127.0.0.1");
    const bool pipeWire = argc > 2 && std::strcmp(argv[2], "--pipewire") == 0;
    std::unique_ptr<QCoreApplication> app = pipeWire ? std::make_unique<QGuiApplication>(argc, argv)
                                                     : std::make_unique<QCoreApplication>(argc, argv);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;

    std::unordered_map<std::uint16_t, Clock::time_point> paintedAt;
    std::uint16_t nextCode = 1;
    const auto advance = [&nextCode] {
        const std::uint16_t code = nextCode++;
        if (nextCode == 0)
            nextCode = 1;
        return code;
    };
    QTimer painter;
    painter.setTimerType(Qt::PreciseTimer);
    std::unique_ptr<TestPattern> pattern;
    std::unique_ptr<PatternWindow> window;
    std::unique_ptr<corvane::wayland::MutterSession> session;
    QFuture<std::shared_ptr<MediaStream>> capture;
    QString source;
    if (pipeWire) {
        // Paint frame numbers continuously; remember when each was painted.
        window = std::make_unique<PatternWindow>();
        window->painted = [&paintedAt](std::uint16_t code) { paintedAt[code] = Clock::now(); };
        window->showFullScreen();
        QObject::connect(&painter, &QTimer::timeout, [&] { window->show(advance()); });
        painter.start(16);
        session = std::make_unique<corvane::wayland::MutterSession>();
        QFuture<corvane::wayland::RemoteDesktopGrant> grant = session->start();
        if (!corvane::test::settle(grant, 15000) || grant.resultCount() == 0) {
            std::fprintf(stderr, "bench_video: no PipeWire stream from the compositor\n");
            return 1;
        }
        const corvane::wayland::RemoteDesktopGrant granted = grant.result();
        PipeWireScreen screen;
        screen.node = granted.node;
        screen.width = granted.area.width();
        screen.height = granted.area.height();
        capture = capturePipeWire(screen, 30.0);
        source = QStringLiteral("pipewiresrc (GNOME's stream, shared memory)");
    } else {
        pattern = std::make_unique<TestPattern>();
        if (!pattern->isOpen()) {
            std::fprintf(stderr, "bench_video: no X display (set DISPLAY)\n");
            return 1;
        }
        const QList<ScreenSource> sources = screenSources();
        if (sources.isEmpty()) {
            std::fprintf(stderr, "bench_video: no screen to capture\n");
            return 1;
        }
        // Paint frame numbers continuously; remember when each was on screen.
        QObject::connect(&painter, &QTimer::timeout, [&] {
            const std::uint16_t code = advance();
            pattern->paint(code);
            paintedAt[code] = Clock::now();
        });
        pattern->paint(0);
        painter.start(16);
        capture = getDisplayMedia({sources.first().id, 30.0});
        source = QStringLiteral("ximagesrc");
    }
    if (!corvane::test::settle(capture, 10000) || capture.isCanceled() || capture.resultCount() == 0) {
        std::fprintf(stderr, "bench_video: capture did not start\n");
        return 1;
    }
    std::shared_ptr<MediaStream> local = capture.result();

    PeerConnection host{QJsonArray{}};
    PeerConnection viewer{QJsonArray{}};
    bool hostRemoteSet = false, viewerRemoteSet = false;
    QList<IceCandidate> toHost, toViewer;
    QObject::connect(&host, &PeerConnection::iceCandidate, [&](const IceCandidate& c) {
        if (c.candidate.isEmpty())
            return;
        viewerRemoteSet ? void(viewer.addIceCandidate(c)) : toViewer.append(c);
    });
    QObject::connect(&viewer, &PeerConnection::iceCandidate, [&](const IceCandidate& c) {
        if (c.candidate.isEmpty())
            return;
        hostRemoteSet ? void(host.addIceCandidate(c)) : toHost.append(c);
    });
    host.addTrack(local->tracks().first(), local);

    VideoRenderer renderer;
    renderer.initialize();
    QObject::connect(&viewer, &PeerConnection::track,
                     [&](std::shared_ptr<MediaStreamTrack>, QList<std::shared_ptr<MediaStream>> streams) {
                         if (!streams.isEmpty())
                             renderer.setSrcObject(streams.first());
                     });

    bool measuring = false;
    std::vector<double> latenciesMs;
    std::uint16_t lastCode = 0;
    quint64 newFrames = 0, unreadable = 0;
    QObject::connect(&renderer, &VideoRenderer::frameChanged, [&] {
        const Clock::time_point now = Clock::now();
        const std::optional<std::uint16_t> code = TestPattern::read(renderer.currentFrame());
        if (!code) {
            if (measuring)
                ++unreadable;
            return;
        }
        if (*code == lastCode)
            return;
        lastCode = *code;
        if (!measuring)
            return;
        ++newFrames;
        const auto painted = paintedAt.find(*code);
        if (painted != paintedAt.end())
            latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - painted->second).count());
    });

    QElapsedTimer setup;
    setup.start();
    QFuture<SessionDescription> offer = host.createOffer();
    if (!corvane::test::settle(offer, 10000))
        return 1;
    corvane::test::settle(host.setLocalDescription(offer.result()), 10000);
    corvane::test::settle(viewer.setRemoteDescription(offer.result()), 10000);
    viewerRemoteSet = true;
    for (const IceCandidate& c : std::exchange(toViewer, {}))
        viewer.addIceCandidate(c);
    QFuture<SessionDescription> answer = viewer.createAnswer();
    if (!corvane::test::settle(answer, 10000))
        return 1;
    corvane::test::settle(viewer.setLocalDescription(answer.result()), 10000);
    corvane::test::settle(host.setRemoteDescription(answer.result()), 10000);
    hostRemoteSet = true;
    for (const IceCandidate& c : std::exchange(toHost, {}))
        host.addIceCandidate(c);

    QElapsedTimer firstFrame;
    firstFrame.start();
    while (renderer.videoSize().isEmpty() && firstFrame.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (renderer.videoSize().isEmpty()) {
        std::fprintf(stderr, "bench_video: no video arrived\n");
        return 1;
    }
    const qint64 firstFrameMs = setup.elapsed();

    // Warm up, then measure.
    runEventsFor(2000);
    QElapsedTimer clock;
    const double cpuBefore = cpuSeconds();
    const quint64 decodedBefore = renderer.framesRendered();
    measuring = true;
    clock.start();
    runEventsFor(seconds * 1000);
    measuring = false;
    const double elapsed = double(clock.elapsed()) / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    const quint64 decoded = renderer.framesRendered() - decodedBefore;
    const double programMsPerFrame = decoded ? cpu * 1000.0 / double(decoded) : 0.0;

    std::printf("bench_video: %dx%d screen, %s, %s, %.1f s measured\n", renderer.videoSize().width(),
                renderer.videoSize().height(), qPrintable(source),
                "x264enc ultrafast/zerolatency, avdec_h264", elapsed);
    std::printf("  first frame after       %lld ms from create-offer\n",
                static_cast<long long>(firstFrameMs));
    std::printf("  frames decoded          %.1f fps (%llu)\n", double(decoded) / elapsed,
                static_cast<unsigned long long>(decoded));
    std::printf("  new frames shown        %.1f fps (%llu; %llu unreadable)\n", double(newFrames) / elapsed,
                static_cast<unsigned long long>(newFrames), static_cast<unsigned long long>(unreadable));
    std::printf("  paint-to-decoded        p50 %.1f ms, p95 %.1f ms, max %.1f ms (%zu samples)\n",
                percentile(latenciesMs, 0.5), percentile(latenciesMs, 0.95), percentile(latenciesMs, 1.0),
                latenciesMs.size());
    std::printf("  CPU (both peers)        %.1f ms per decoded frame, %.0f%% of one core\n",
                programMsPerFrame, cpu / elapsed * 100.0);
    std::fflush(stdout);

    corvane::test::settle(local->tracks().first()->stop(), 10000);
    corvane::test::settle(local->dispose(), 10000);
    renderer.dispose();
    corvane::test::settle(host.close(), 10000);
    corvane::test::settle(viewer.close(), 10000);
    if (pipeWire)
        return 0;

    // The same content through the bare pipeline, once the connection's threads have gone.
    corvane::webrtc::gst::waitForStopThreads(std::chrono::seconds(10));
    BarePipeline bare(screenSources().first());
    if (!bare.start()) {
        std::fprintf(stderr, "bench_video: the bare pipeline did not start\n");
        return 1;
    }
    runEventsFor(2000);
    bare.takeSeen();
    const double bareCpuBefore = cpuSeconds();
    const quint64 bareBefore = bare.decoded();
    clock.restart();
    runEventsFor(seconds * 1000);
    const double bareElapsed = double(clock.elapsed()) / 1000.0;
    const double bareCpu = cpuSeconds() - bareCpuBefore;
    const quint64 bareDecoded = bare.decoded() - bareBefore;
    painter.stop();
    std::vector<double> bareLatenciesMs;
    std::uint16_t bareLast = 0;
    for (const BarePipeline::Seen& seen : bare.takeSeen()) {
        if (seen.code == bareLast)
            continue;
        bareLast = seen.code;
        const auto painted = paintedAt.find(seen.code);
        if (painted != paintedAt.end())
            bareLatenciesMs.push_back(
                std::chrono::duration<double, std::milli>(seen.at - painted->second).count());
    }
    const double bareMsPerFrame = bareDecoded ? bareCpu * 1000.0 / double(bareDecoded) : 0.0;
    std::printf("bare pipeline: the same screen and encoder settings, no RTP or WebRTC, %.1f s measured\n",
                bareElapsed);
    std::printf("  frames decoded          %.1f fps (%llu)\n", double(bareDecoded) / bareElapsed,
                static_cast<unsigned long long>(bareDecoded));
    std::printf("  paint-to-decoded        p50 %.1f ms, p95 %.1f ms (%zu samples)\n",
                percentile(bareLatenciesMs, 0.5), percentile(bareLatenciesMs, 0.95), bareLatenciesMs.size());
    std::printf("  CPU                     %.1f ms per decoded frame, %.0f%% of one core\n", bareMsPerFrame,
                bareCpu / bareElapsed * 100.0);
    std::printf("program / bare CPU per frame: %.2f\n",
                bareMsPerFrame > 0 ? programMsPerFrame / bareMsPerFrame : 0.0);
    return 0;
}
