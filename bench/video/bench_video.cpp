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
// Usage: DISPLAY=:N bench_video [seconds]   (an X screen of 1920x1080 is the reference)

#include "test_pattern.h"

#include "webrtc/media_stream.h"
#include "webrtc/peer_connection.h"

#include "support/futures.h"
#include "webrtc/video_renderer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    // Loopback only, whatever the environment says otherwise.
    qputenv("CORVANE_ICE_ADDRESSES", "127.0.0.1");
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;

    TestPattern pattern;
    if (!pattern.isOpen()) {
        std::fprintf(stderr, "bench_video: no X display (set DISPLAY)\n");
        return 1;
    }
    const QList<ScreenSource> sources = screenSources();
    if (sources.isEmpty()) {
        std::fprintf(stderr, "bench_video: no screen to capture\n");
        return 1;
    }

    // Paint frame numbers continuously; remember when each was on screen.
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
    if (!corvane::test::settle(capture, 10000) || capture.isCanceled()) {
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
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const double cpuBefore = cpuSeconds();
    const quint64 decodedBefore = renderer.framesRendered();
    measuring = true;
    clock.restart();
    while (clock.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    measuring = false;
    const double elapsed = double(clock.elapsed()) / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    const quint64 decoded = renderer.framesRendered() - decodedBefore;
    painter.stop();

    std::printf("bench_video: %dx%d screen, %s, %.1f s measured\n", renderer.videoSize().width(),
                renderer.videoSize().height(), "x264enc ultrafast/zerolatency, avdec_h264", elapsed);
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
                decoded ? cpu * 1000.0 / double(decoded) : 0.0, cpu / elapsed * 100.0);

    corvane::test::settle(local->tracks().first()->stop(), 10000);
    corvane::test::settle(local->dispose(), 10000);
    renderer.dispose();
    corvane::test::settle(host.close(), 10000);
    corvane::test::settle(viewer.close(), 10000);
    return 0;
}
