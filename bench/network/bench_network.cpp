// Sessions across the simulated internet (tests/netsim), one path after the other, side by side:
// frame latency (painting on the host's X display to the decoded picture on the viewer, p50 and
// p95), frames per second while the whole screen changes, the longest stall, and the throughput
// of a 5 MiB file; then the host's CPU per second with a still screen and with a changing one.
//
//   bench_network [SECONDS]     (as root; CORVANE_SERVER_BIN names the server program)

#include "netsim_world.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace corvane::netsim;

namespace {

struct Scenario {
    const char* name;
    Case netCase;
    bool sameHome = false;
};

// User plus system CPU of a process so far, in milliseconds.
double cpuMs(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // After the command name: state is field 3, utime 14 and stime 15 (1-based).
    if (fields.size() < 13)
        return -1;
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double cpuPerSecond(qint64 pid, int seconds) {
    const double before = cpuMs(pid);
    QTest::qWait(seconds * 1000);
    return (cpuMs(pid) - before) / seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(3, atoi(argv[1])) : 10;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_network: needs root for the network namespaces\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("CORVANE_SERVER_BIN")) {
        std::fprintf(stderr, "bench_network: set CORVANE_SERVER_BIN to the corvane-server program\n");
        return 2;
    }
    const Scenario scenarios[] = {
        {"one home network (no NAT)", Case{"cone"}, true},
        {"cone NAT (STUN)", Case{"cone"}},
        {"symmetric NAT (via relay)", Case{"symmetric"}},
        {"relay only, cone NAT", Case{"cone", true}},
        {"relay only, symmetric NAT", Case{"symmetric", true}},
        {"cone NAT, 2% loss, 4 Mb/s", Case{"cone", false, true, 2, 4000}},
    };
    std::printf("%-28s %-14s %6s %8s %8s %9s %10s\n", "path", "pair", "fps", "p50 ms", "p95 ms", "stall ms",
                "file MB/s");
    bool cpuDone = false;
    for (const Scenario& scenario : scenarios) {
        World world(scenario.netCase);
        QString failure;
        if (!world.start(&failure)) {
            std::printf("%-28s failed to start: %s\n", scenario.name, qPrintable(failure.left(200)));
            continue;
        }
        world.startViewer(seconds, scenario.sameHome);
        const auto connected = world.viewer->waitForEvent("connected", 60000);
        const auto video =
            connected ? world.viewer->waitForEvent("video", (seconds + 60) * 1000) : std::nullopt;
        if (!video) {
            std::printf("%-28s no video\n", scenario.name);
            continue;
        }
        const QString source = world.dir() + QStringLiteral("/payload.bin");
        makeRandomFile(source, 5 * 1024 * 1024);
        const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
        world.host->write("send " + source.toUtf8());
        const auto file = world.viewer->waitForEvent("file", 180000);
        const double mbPerSecond =
            file ? 5.0 * 1024 * 1024 / 1e6 / (double(file->value("ms").toDouble() - sentAt) / 1000.0) : -1;
        const QString pair =
            connected->value("local").toString() + "/" + connected->value("remote").toString();
        std::printf("%-28s %-14s %6.1f %8.0f %8.0f %9.0f %10.2f\n", scenario.name, qPrintable(pair),
                    video->value("fps").toDouble(), video->value("p50").toDouble(),
                    video->value("p95").toDouble(), video->value("maxGapMs").toDouble(), mbPerSecond);
        std::fflush(stdout);
        if (!cpuDone) {
            cpuDone = true;
            const qint64 pid = world.host->processId();
            world.host->write("still");
            QTest::qWait(2000);
            const double still = cpuPerSecond(pid, seconds);
            world.host->write("move");
            QTest::qWait(1000);
            const double moving = cpuPerSecond(pid, seconds);
            std::printf("host CPU (capture, encoding, sending; 1280x720): still screen %.0f ms/s, changing "
                        "screen %.0f ms/s\n",
                        still, moving);
        }
    }
    return 0;
}
