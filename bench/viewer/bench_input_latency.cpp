// Pointer input from the technician's remote view to the host's X display, over a real session
// on loopback: a mouse move delivered to a viewer page's RemoteView, through the data channel,
// the host service, `corvane/input` and the XTest injector of the host program, until
// XQueryPointer on the X display reports the pointer there. Both installations and the real
// corvane-server (started here) run on this machine; the figures include the server only for
// setting the session up.
//
// Usage: DISPLAY=:N CORVANE_SERVER_BIN=build/server/corvane-server bench_input_latency [samples]

#include "bench_util.h"

#include "book/address_book.h"
#include "core/method_channel.h"
#include "hosting/host_service.h"
#include "hosting/unattended.h"
#include "main_window.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "ui/viewer/remote_view.h"
#include "ui/viewer/viewer_page.h"

#include "support/futures.h"
#include "support/server_process.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMouseEvent>
#include <QScreen>
#include <QTemporaryDir>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<Signaling> device(const QString& profile) {
    QDir().mkpath(profile);
    qputenv("CORVANE_PROFILE", profile.toUtf8());
    auto link = std::make_unique<Signaling>();
    link->start();
    return link;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("CORVANE_ICE_ADDRESSES", "127.0.0.1");
    QApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
    Display* display = XOpenDisplay(nullptr);
    if (!display || qEnvironmentVariableIsEmpty("CORVANE_SERVER_BIN")) {
        std::fprintf(stderr, "bench_input_latency: needs DISPLAY and CORVANE_SERVER_BIN\n");
        return 1;
    }

    QTemporaryDir work;
    corvane::test::ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "bench_input_latency: the server did not start\n");
        return 1;
    }
    server.exportToEnvironment();

    std::unique_ptr<Signaling> hostLink = device(work.filePath(QStringLiteral("host")));
    std::unique_ptr<Signaling> viewerLink = device(work.filePath(QStringLiteral("viewer")));
    if (!bench::waitUntil([&] { return hostLink->id().has_value() && viewerLink->id().has_value(); },
                          15000)) {
        std::fprintf(stderr, "bench_input_latency: no registration\n");
        return 1;
    }
    // The host: the program's main window answers `corvane/input` with its XTest injector.
    MainWindow hostProgram;
    qputenv("CORVANE_PROFILE", work.filePath(QStringLiteral("host")).toUtf8());
    UnattendedAccess access;
    test::settle(access.load(), 5000);
    HostService host(*hostLink, access, &hostProgram.messenger());
    host.onConsent = [](std::shared_ptr<IncomingRequest>) {
        return QtFuture::makeReadyFuture(HostService::Consent(true));
    };

    AddressBook book(*viewerLink);
    QMainWindow window;
    auto* page = new ViewerPage(*viewerLink, book, *hostLink->id());
    window.setCentralWidget(page);
    window.setGeometry(100, 100, 960, 600); // ends above the pointer's places, at 85% of the height
    window.show();
    if (!bench::waitUntil(
            [&] {
                return page->phase() == ViewerPage::Phase::connected && page->remoteView() &&
                       !page->remoteView()->input().videoRect().isEmpty() && page->session()->data.value() &&
                       page->session()->data.value()->isOpen() && host.controlPermitted.value();
            },
            40000)) {
        std::fprintf(stderr, "bench_input_latency: the session did not start\n");
        return 1;
    }
    // Split the path where the host's data endpoint hands the message on: the channel before,
    // the host service, the input channel and XTest after.
    Clock::time_point receivedAt{};
    std::shared_ptr<SessionData> hostData = host.session.value()->data.value();
    const bool split = hostData && hostData->onInput;
    if (split) {
        hostData->onInput = [next = hostData->onInput, &receivedAt](const QJsonObject& message) {
            receivedAt = Clock::now();
            next(message);
        };
    }
    RemoteView* view = page->remoteView();
    const QRectF picture = view->input().videoRect();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    std::vector<double> latencies, channel, injection;
    int lost = 0;
    for (int i = 0; i < samples + 10; ++i) {
        // Alternate between two places far apart, each a fresh position, below the viewer's
        // window: the host's pointer moves on this same display, and over the remote view it
        // would be a real mouse move there, sent back to the host, and so on; that echo kept the
        // coalescing interval running, so a measured move waited for it (up to 16 ms) about
        // every other time.
        const double nx = (i % 2 ? 0.70 : 0.30) + 0.0005 * (i % 50);
        const double ny = 0.85;
        const QPointF at(picture.left() + nx * picture.width(), picture.top() + ny * picture.height());
        const int expectX =
            screen.x() + int(std::lround(view->input().normalize(at)->x() * (screen.width() - 1)));
        // Let the coalescing interval pass, so every move goes out at once.
        bench::runEventsFor(20);
        QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        const Clock::time_point sent = Clock::now();
        QApplication::sendEvent(view, &move);
        bool arrived = false;
        Clock::time_point seen;
        // Sleep in the event loop until the host's endpoint has the message (polling here would
        // take a core from the threads that carry it), then ask X until the pointer is there.
        if (split)
            bench::runEventsUntil([&] { return receivedAt > sent; }, 2000);
        while (Clock::now() - sent < std::chrono::seconds(2)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            Window root, child;
            int rootX = 0, rootY = 0, x = 0, y = 0;
            unsigned int mask = 0;
            XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
            if (std::abs(rootX - expectX) <= 1) {
                seen = Clock::now();
                arrived = true;
                break;
            }
        }
        if (i < 10)
            continue; // warm-up
        if (!arrived) {
            ++lost;
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(seen - sent).count());
        if (receivedAt > sent) {
            channel.push_back(std::chrono::duration<double, std::milli>(receivedAt - sent).count());
            injection.push_back(std::chrono::duration<double, std::milli>(seen - receivedAt).count());
        }
    }

    std::printf("bench_input_latency: pointer move in RemoteView -> XQueryPointer on the host display\n");
    std::printf("  samples    %zu (%d not seen within 2 s)\n", latencies.size(), lost);
    std::printf("  latency    p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", bench::percentile(latencies, 0.5),
                bench::percentile(latencies, 0.99), bench::percentile(latencies, 1.0));
    std::printf("  of which   view to the host's data endpoint p50 %.2f ms, p99 %.2f ms;\n"
                "             host service to the X pointer     p50 %.2f ms, p99 %.2f ms\n",
                bench::percentile(channel, 0.5), bench::percentile(channel, 0.99),
                bench::percentile(injection, 0.5), bench::percentile(injection, 0.99));

    page->close();
    bench::waitUntil([&] { return !host.session.value(); }, 10000);
    delete page;
    server.stop();
    XCloseDisplay(display);
    return lost > samples / 10 ? 1 : 0;
}
