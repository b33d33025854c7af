// Start-up of the program until the person can read this device's ID: a fresh process each run,
// against the real corvane-server (started here, over TLS as installed servers are), with a
// profile that has registered before (the first run makes it, and is reported on its own).
//
// Each run starts this program again with --child, which does what `corvane` does (the
// application, the main window, the services) and reports, on the monotonic clock the parent
// shares, when main() began, when the application object and the window were made, when the
// server registered the device (or, if that happened while the window was built, the end of
// that) and when the ID label was painted. Figures are counted from the
// parent's start of the process, so they include loading the libraries.
//
// Usage: DISPLAY=:N CORVANE_SERVER_BIN=build/server/corvane-server bench_startup [runs]

#include "main.h"
#include "main_window.h"
#include "services.h"
#include "signaling/signaling.h"

#include "support/server_process.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void mark(const char* what) {
    std::printf("mark %s %lld\n", what, nowNs());
    std::fflush(stdout);
}

// Reports the first paint of the home page's ID label showing an ID (digits, not
// "Connessione…"). It watches the whole application, since the window's construction can turn the
// event loop (and paint) before the label can be looked up.
class IdShown : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || m_done || watched->objectName() != u"ownId")
            return false;
        const auto* label = qobject_cast<QLabel*>(watched);
        const QString text = label ? label->text() : QString();
        if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); })) {
            m_done = true;
            // The frame reaches the X server at the end of this same repaint.
            QMetaObject::invokeMethod(
                qApp,
                [] {
                    mark("shown");
                    // The process's CPU time until then (all its threads), steadier than the
                    // wall-clock figures on a busy machine.
                    rusage usage{};
                    getrusage(RUSAGE_SELF, &usage);
                    const long long cpuUs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                                            usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
                    std::printf("cpu %lld\n", cpuUs);
                    std::fflush(stdout);
                    QCoreApplication::exit(0);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_done = false;
};

int child(int argc, char** argv) {
    mark("main");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setDesktopFileName(QStringLiteral("app.corvane.Corvane"));
    mark("application");
    IdShown shown;
    application.installEventFilter(&shown);
    MainWindow window;
    window.start();
    mark("window");
    auto* app = qobject_cast<CorvaneApp*>(window.centralWidget());
    if (!app) {
        std::fprintf(stderr, "bench_startup: no application in the main window\n");
        return 1;
    }
    // Registration can complete while the window is built: then it counts as done by now.
    Signaling& signaling = app->services().signaling();
    if (signaling.id())
        mark("registered");
    Subscription registered = signaling.id.listen([](const auto& id) {
        if (id)
            mark("registered");
    });
    return QApplication::exec();
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return child(argc, argv);

    QCoreApplication parent(argc, argv);
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("CORVANE_SERVER_BIN")) {
        std::fprintf(stderr, "bench_startup: needs DISPLAY and CORVANE_SERVER_BIN\n");
        return 1;
    }
    corvane::test::ServerProcess::Options options;
    options.tls = true;
    corvane::test::ServerProcess server(options);
    if (!server.start()) {
        std::fprintf(stderr, "bench_startup: the server did not start\n");
        return 1;
    }
    server.exportToEnvironment();
    QTemporaryDir profile;
    qputenv("CORVANE_PROFILE", profile.path().toUtf8());
    qputenv("CORVANE_ICE_ADDRESSES", "127.0.0.1");

    const std::vector<const char*> steps = {"main", "application", "window", "registered", "shown"};
    std::map<std::string, std::vector<double>> figures;
    std::map<std::string, double> first;
    std::vector<double> cpuMs;
    for (int run = 0; run <= runs; ++run) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const long long started = nowNs();
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
        if (!process.waitForFinished(30000)) {
            std::fprintf(stderr, "bench_startup: run %d did not show the ID within 30 s\n", run);
            process.kill();
            process.waitForFinished();
            return 1;
        }
        for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 2 && words[0] == "cpu" && run > 0)
                cpuMs.push_back(double(words[1].toLongLong()) / 1e3);
            if (words.size() != 3 || words[0] != "mark")
                continue;
            const double ms = double(words[2].toLongLong() - started) / 1e6;
            if (run == 0)
                first[words[1].toStdString()] = ms;
            else
                figures[words[1].toStdString()].push_back(ms);
        }
        if (process.exitCode() != 0 || (run > 0 && figures["shown"].size() != size_t(run))) {
            std::fprintf(stderr, "bench_startup: run %d ended without showing the ID\n", run);
            return 1;
        }
    }
    std::printf("bench_startup: process start until the ID is painted, %d runs after a first one\n", runs);
    std::printf("  %-12s %10s %10s %10s %14s\n", "step", "median", "min", "max", "first start");
    for (const char* step : steps) {
        const std::vector<double>& values = figures[step];
        std::printf("  %-12s %7.0f ms %7.0f ms %7.0f ms %11.0f ms\n", step, median(values),
                    *std::min_element(values.begin(), values.end()),
                    *std::max_element(values.begin(), values.end()), first[step]);
    }
    std::printf(
        "  CPU time of the process until the ID is painted: median %.0f ms, min %.0f ms, max %.0f ms\n",
        median(cpuMs), *std::min_element(cpuMs.begin(), cpuMs.end()),
        *std::max_element(cpuMs.begin(), cpuMs.end()));
    server.stop();
    return 0;
}
