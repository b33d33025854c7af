// Drawing the remote screen in the technician's RemoteView: 1080p screen video over a loopback
// peer connection in this process (as bench_video), shown by a real RemoteView window.
//
// For every new decoded frame the view is repainted at once and measured (wall time, which on a
// busy machine is an upper bound of the CPU spent; Qt's raster engine may use several threads):
// - the repaint: the view's paint into the window's backing store and the flush to X, the view
//   960 × 540, the frame scaled while painting;
// - the view's drawing alone at 1920 × 1080 (1:1) and 1280 × 720 (scaled) into an image;
// - the frame's latency from being painted on the captured screen to decoded (the renderer's
//   notification) and to drawn in the view, so the view's own share shows.
//
// Usage: DISPLAY=:N bench_viewer_draw [seconds]   (an X screen of 1920x1080 is the reference)

#include "bench_util.h"
#include "test_pattern.h"

#include "ui/viewer/remote_view.h"
#include "webrtc/media_stream.h"
#include "webrtc/peer_connection.h"
#include "webrtc/video_renderer.h"

#include "support/futures.h"

#include <QApplication>
#include <QJsonArray>
#include <QPainter>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <unordered_map>

using namespace corvane;
using namespace corvane::webrtc;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    qputenv("CORVANE_ICE_ADDRESSES", "127.0.0.1");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;

    TestPattern pattern;
    if (!pattern.isOpen()) {
        std::fprintf(stderr, "bench_viewer_draw: no X display (set DISPLAY)\n");
        return 1;
    }
    const QList<ScreenSource> sources = screenSources();
    if (sources.isEmpty()) {
        std::fprintf(stderr, "bench_viewer_draw: no screen to capture\n");
        return 1;
    }
    std::unordered_map<std::uint16_t, Clock::time_point> paintedAt;
    std::uint16_t nextCode = 1;
    QTimer painter;
    painter.setTimerType(Qt::PreciseTimer);
    QObject::connect(&painter, &QTimer::timeout, [&] {
        const std::uint16_t code = nextCode++;
        if (nextCode == 0)
            nextCode = 1;
        pattern.paint(code);
        paintedAt[code] = Clock::now();
    });
    pattern.paint(0);
    painter.start(16);

    QFuture<std::shared_ptr<MediaStream>> capture = getDisplayMedia({sources.first().id, 30.0});
    if (!test::settle(capture, 10000) || capture.isCanceled()) {
        std::fprintf(stderr, "bench_viewer_draw: capture did not start\n");
        return 1;
    }
    std::shared_ptr<MediaStream> local = capture.result();
    PeerConnection host{QJsonArray{}};
    PeerConnection viewer{QJsonArray{}};
    bool hostRemoteSet = false, viewerRemoteSet = false;
    QList<IceCandidate> toHost, toViewer;
    QObject::connect(&host, &PeerConnection::iceCandidate, [&](const IceCandidate& c) {
        if (!c.candidate.isEmpty())
            viewerRemoteSet ? void(viewer.addIceCandidate(c)) : toViewer.append(c);
    });
    QObject::connect(&viewer, &PeerConnection::iceCandidate, [&](const IceCandidate& c) {
        if (!c.candidate.isEmpty())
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

    // The view's window stays clear of the frame-number blocks in the top-left of the screen.
    RemoteView view(renderer);
    view.setWindowFlag(Qt::X11BypassWindowManagerHint);
    view.setGeometry(pattern.width() - 960 - 20, pattern.height() - 540 - 20, 960, 540);
    view.show();
    // The bench repaints synchronously to time it; the view's own deferred update would paint twice.
    QObject::disconnect(&renderer, &VideoRenderer::frameChanged, &view, nullptr);

    bool measuring = false;
    std::vector<double> repaintCpu, decodedLatency, drawnLatency;
    std::uint16_t lastCode = 0;
    QObject::connect(&renderer, &VideoRenderer::frameChanged, [&] {
        const Clock::time_point decoded = Clock::now();
        const std::optional<std::uint16_t> code = TestPattern::read(renderer.currentFrame());
        const Clock::time_point start = Clock::now();
        view.repaint();
        const Clock::time_point drawn = Clock::now();
        const double cpu = std::chrono::duration<double, std::milli>(drawn - start).count();
        if (!measuring || !code || *code == lastCode)
            return;
        lastCode = *code;
        repaintCpu.push_back(cpu);
        const auto painted = paintedAt.find(*code);
        if (painted != paintedAt.end()) {
            decodedLatency.push_back(
                std::chrono::duration<double, std::milli>(decoded - painted->second).count());
            drawnLatency.push_back(
                std::chrono::duration<double, std::milli>(drawn - painted->second).count());
        }
    });

    QFuture<SessionDescription> offer = host.createOffer();
    if (!test::settle(offer, 10000))
        return 1;
    test::settle(host.setLocalDescription(offer.result()), 10000);
    test::settle(viewer.setRemoteDescription(offer.result()), 10000);
    viewerRemoteSet = true;
    for (const IceCandidate& c : std::exchange(toViewer, {}))
        viewer.addIceCandidate(c);
    QFuture<SessionDescription> answer = viewer.createAnswer();
    if (!test::settle(answer, 10000))
        return 1;
    test::settle(viewer.setLocalDescription(answer.result()), 10000);
    test::settle(host.setRemoteDescription(answer.result()), 10000);
    hostRemoteSet = true;
    for (const IceCandidate& c : std::exchange(toHost, {}))
        host.addIceCandidate(c);
    if (!bench::waitUntil([&] { return !renderer.videoSize().isEmpty(); }, 20000)) {
        std::fprintf(stderr, "bench_viewer_draw: no video arrived\n");
        return 1;
    }
    bench::waitUntil([] { return false; }, 2000);
    measuring = true;
    bench::waitUntil([] { return false; }, seconds * 1000);
    measuring = false;
    painter.stop();

    // The drawing alone, into images the size of a full-screen view and of a smaller one.
    RemoteView offscreen(renderer);
    const auto drawInto = [&](QSize size) {
        offscreen.input().setViewSize(QSizeF(size));
        QImage target(size, QImage::Format_RGB32);
        // Wall time: Qt's raster engine spreads large blits over its own threads, which the
        // calling thread's CPU clock would not count.
        std::vector<double> cpu;
        for (int i = 0; i < 200; ++i) {
            QPainter p(&target);
            const Clock::time_point before = Clock::now();
            offscreen.paintFrame(p);
            p.end();
            cpu.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        }
        // What was drawn: the frame's centre, not the background.
        if (target.pixel(size.width() / 2, size.height() / 2) == RemoteView::background.rgb())
            std::fprintf(stderr, "bench_viewer_draw: the drawing shows no picture\n");
        return cpu;
    };
    if (renderer.currentFrame().isNull()) {
        std::fprintf(stderr, "bench_viewer_draw: no frame to draw\n");
        return 1;
    }
    const std::vector<double> full = drawInto(QSize(1920, 1080));
    const std::vector<double> scaled = drawInto(QSize(1280, 720));

    std::printf("bench_viewer_draw: %dx%d video, RemoteView %dx%d on X, %d s measured\n",
                renderer.videoSize().width(), renderer.videoSize().height(), view.width(), view.height(),
                seconds);
    std::printf("  frames drawn                 %zu (%.1f fps)\n", repaintCpu.size(),
                double(repaintCpu.size()) / seconds);
    std::printf("  repaint (paint + flush), wall p50 %.2f ms, p95 %.2f ms per frame\n",
                bench::percentile(repaintCpu, 0.5), bench::percentile(repaintCpu, 0.95));
    std::printf("  drawing alone, 1920x1080 1:1 wall p50 %.2f ms, p95 %.2f ms\n",
                bench::percentile(full, 0.5), bench::percentile(full, 0.95));
    std::printf("  drawing alone, 1280x720 wall     p50 %.2f ms, p95 %.2f ms\n",
                bench::percentile(scaled, 0.5), bench::percentile(scaled, 0.95));
    std::printf("  screen-to-decoded            p50 %.1f ms, p95 %.1f ms\n",
                bench::percentile(decodedLatency, 0.5), bench::percentile(decodedLatency, 0.95));
    std::printf("  screen-to-drawn in the view  p50 %.1f ms, p95 %.1f ms\n",
                bench::percentile(drawnLatency, 0.5), bench::percentile(drawnLatency, 0.95));

    test::settle(local->tracks().first()->stop(), 10000);
    test::settle(local->dispose(), 10000);
    renderer.dispose();
    test::settle(host.close(), 10000);
    test::settle(viewer.close(), 10000);
    return 0;
}
