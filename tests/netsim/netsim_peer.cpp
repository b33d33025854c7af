// One installation in a home network of the simulated internet: a host that shows a test pattern
// on its own X display and accepts every request, or a viewer that connects to a host ID, reads
// the pattern out of every frame it receives and reports what it saw. Reports are JSON lines on
// standard output; the host takes commands on standard input ("send PATH", "still" and "move" to
// stop and restart the pattern, "quit").
//
//   netsim_peer host
//   netsim_peer viewer HOST_ID MEASURE_SECONDS

#include "session/peer_session.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "test_pattern.h"
#include "webrtc/peer_connection.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace corvane;

namespace {

// Listeners that live as long as the program.
std::vector<Subscription> kept;

void report(QJsonObject event) {
    event.insert(QStringLiteral("ms"), QDateTime::currentMSecsSinceEpoch());
    // Compact JSON contains no line breaks, so one event is always one line. The flush is needed
    // because output to a pipe is buffered, and a reader waiting for an event would otherwise not
    // see it in time.
    std::fprintf(stdout, "%s\n", QJsonDocument(event).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// The pattern carries the low 16 bits of the wall clock in milliseconds at painting time; both
// peers run on one machine, so the difference is the frame's latency (valid below 65 s).
std::uint16_t clockCode() {
    // The value wraps every 65,536 ms, so differences have to be taken in 16 bits as well.
    return std::uint16_t(QDateTime::currentMSecsSinceEpoch() & 0xFFFF);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return -1;
    // Sorts its own copy, so the caller's list keeps its order of arrival.
    std::sort(values.begin(), values.end());
    // Rounds to the nearest position: for five values, 0.5 gives int(2.5), index 2, and 0.95 gives
    // int(4.3), index 4. The minimum keeps the index inside the list.
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// Reports the selected candidate pair once ICE has chosen one.
void reportPath(PeerSession& session, const QString& event) {
    auto connection = session.connection();
    if (!connection)
        return;
    // The session is the context of the continuation and of the timer below, so neither runs once
    // it has been destroyed.
    connection->getStats().then(&session, [&session, event](webrtc::ConnectionStats stats) {
        // An empty type means that no pair is selected yet. The question is asked again every 200
        // ms until there is one, so the event can come later than the state change that caused it.
        if (stats.localCandidateType.isEmpty()) {
            QTimer::singleShot(200, &session, [&session, event] { reportPath(session, event); });
            return;
        }
        report({{QStringLiteral("event"), event},
                {QStringLiteral("local"), stats.localCandidateType},
                {QStringLiteral("remote"), stats.remoteCandidateType}});
    });
}

void watchEnd(PeerSession& session) {
    // The subscription goes into the program-wide list, because it has to outlive this function.
    kept.push_back(session.state.listen([](SessionState state) {
        if (state == SessionState::ended)
            report({{QStringLiteral("event"), QStringLiteral("ended")}});
    }));
}

int runHost(QGuiApplication& app) {
    TestPattern pattern;
    if (!pattern.isOpen()) {
        report({{QStringLiteral("event"), QStringLiteral("error")},
                {QStringLiteral("text"), QStringLiteral("no display")}});
        return 1;
    }
    QTimer painter;
    // Qt's default timer may be off by some percent to save wake-ups, which would show up in the
    // viewer's frame rate and gaps. 33 ms gives about 30 pictures a second.
    painter.setTimerType(Qt::PreciseTimer);
    QObject::connect(&painter, &QTimer::timeout, [&] { pattern.paint(clockCode()); });
    painter.start(33);

    Signaling signaling;
    // Declared after the signaling object it is given, so it is destroyed before it.
    std::unique_ptr<PeerSession> session;
    auto registered = signaling.id.listen([](const std::optional<QString>& id) {
        if (id)
            report({{QStringLiteral("event"), QStringLiteral("registered")}, {QStringLiteral("id"), *id}});
    });
    auto requests = signaling.messages.listen([&](const QJsonObject& message) {
        // One request is served per run: the session is never reset, so later requests are ignored
        // without an answer.
        if (message.value(QStringLiteral("type")) != QLatin1String("request") || session)
            return;
        const QString viewer = message.value(QStringLiteral("from")).toString();
        signaling.send({{QStringLiteral("type"), QStringLiteral("accept")}, {QStringLiteral("to"), viewer}});
        session = std::make_unique<PeerSession>(PeerRole::host, viewer, signaling);
        watchEnd(*session);
        // Attached before the session starts, so the change to connected cannot be missed.
        kept.push_back(session->state.listen([&](SessionState state) {
            if (state == SessionState::connected)
                reportPath(*session, QStringLiteral("connected"));
        }));
        session->startAsHost().onFailed(&app, [](const std::exception& e) {
            report({{QStringLiteral("event"), QStringLiteral("error")},
                    {QStringLiteral("text"), QString::fromUtf8(e.what())}});
        });
    });

    // Descriptor 0 is standard input. Watching it from the event loop keeps painting and the
    // session running between commands.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[4096];
        // End of input also ends the host, so it does not outlive the program that drives it. The
        // notifier is switched off first because a closed input stays readable and would keep
        // firing.
        if (!std::fgets(line, sizeof line, stdin)) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        const QString command = QString::fromUtf8(line).trimmed();
        // Without a session or its data channel the command matches none of the branches and is
        // ignored. The path is everything after the five characters of "send ", so it may contain
        // spaces.
        if (command.startsWith(QStringLiteral("send ")) && session && session->data()) {
            // On the heap because the continuation runs after this handler has returned, and
            // deletes it there.
            QElapsedTimer* timer = new QElapsedTimer;
            timer->start();
            session->data()->sendFiles({command.mid(5)}).then(&app, [timer] {
                report({{QStringLiteral("event"), QStringLiteral("sent")},
                        {QStringLiteral("seconds"), double(timer->elapsed()) / 1000.0}});
                delete timer;
            });
        } else if (command == u"still") {
            painter.stop();
        } else if (command == u"move") {
            painter.start(33);
        } else if (command == u"quit") {
            app.quit();
        }
    });
    // Started only now, when the listeners are in place, so the first ID and request are not lost.
    signaling.start();
    return app.exec();
}

// Running figures for the received video. Times are milliseconds on a clock that only moves
// forward, counted from the viewer's start, with -1 for "not yet". Latencies come from the wall
// clock instead, because they are compared with the code painted by the host.
struct FrameLog {
    QElapsedTimer clock;
    qint64 firstMs = -1;
    qint64 lastNewMs = -1;
    qint64 maxGapMs = 0;
    int newPictures = 0;
    int unreadable = 0;
    std::optional<std::uint16_t> lastCode;
    std::vector<double> latencies; // in order of arrival
};

int runViewer(QGuiApplication& app, const QString& hostId, int measureSeconds) {
    Signaling signaling;
    std::unique_ptr<PeerSession> session;
    FrameLog frames;
    frames.clock.start();
    bool connectSent = false;
    auto registered = signaling.id.listen([&](const std::optional<QString>& id) {
        if (!id)
            return;
        report({{QStringLiteral("event"), QStringLiteral("registered")}, {QStringLiteral("id"), *id}});
        // An ID may be announced more than once. Each one is reported, but exchange returns the
        // old flag, so the connection is requested the first time only.
        if (!std::exchange(connectSent, true))
            signaling.send(
                {{QStringLiteral("type"), QStringLiteral("connect")}, {QStringLiteral("to"), hostId}});
    });
    auto onFrame = [&] {
        const qint64 now = frames.clock.elapsed();
        // The session is not checked here, because this runs only on a signal from the renderer
        // that it owns.
        const std::optional<std::uint16_t> code = TestPattern::read(session->renderer.currentFrame());
        if (!code) {
            ++frames.unreadable;
            return;
        }
        // Repeated pictures count neither as new nor as an end to a gap, so the frame rate and the
        // longest gap describe visible change and not frame deliveries.
        if (frames.lastCode == code)
            return; // the same picture again
        frames.lastCode = code;
        if (frames.firstMs < 0)
            frames.firstMs = now;
        else
            frames.maxGapMs = std::max(frames.maxGapMs, now - frames.lastNewMs);
        frames.lastNewMs = now;
        ++frames.newPictures;
        // The cast back to 16 bits undoes a wrap: painted at 65,530 and read at 20 gives -65,510,
        // which becomes 26 ms.
        frames.latencies.push_back(double(std::uint16_t(clockCode() - *code)));
        // Checked only when a new picture arrives, so the report comes with the first one at or
        // after the end of the period. A period of zero, also the result of an argument that is
        // not a number, gives no report.
        if (now - frames.firstMs >= qint64(measureSeconds) * 1000 && frames.newPictures > 0 &&
            measureSeconds > 0) {
            const double seconds = double(now - frames.firstMs) / 1000.0;
            // Comparing the medians of the two halves shows whether latency grows over time. With
            // an odd count the extra value goes to the second half.
            const size_t half = frames.latencies.size() / 2;
            std::vector<double> first(frames.latencies.begin(), frames.latencies.begin() + half);
            std::vector<double> second(frames.latencies.begin() + half, frames.latencies.end());
            // The frame rate counts the intervals between pictures, one fewer than the pictures:
            // 301 pictures in 10 seconds are 30 per second.
            report({{QStringLiteral("event"), QStringLiteral("video")},
                    {QStringLiteral("pictures"), frames.newPictures},
                    {QStringLiteral("seconds"), seconds},
                    {QStringLiteral("fps"), (frames.newPictures - 1) / seconds},
                    {QStringLiteral("maxGapMs"), double(frames.maxGapMs)},
                    {QStringLiteral("unreadable"), frames.unreadable},
                    {QStringLiteral("p50"), percentile(frames.latencies, 0.5)},
                    {QStringLiteral("p95"), percentile(frames.latencies, 0.95)},
                    {QStringLiteral("firstHalfP50"), percentile(first, 0.5)},
                    {QStringLiteral("secondHalfP50"), percentile(second, 0.5)}});
            measureSeconds = 0; // once
        }
    };
    auto messages = signaling.messages.listen([&](const QJsonObject& message) {
        const QString type = message.value(QStringLiteral("type")).toString();
        // Only the host that was asked for may answer, and once a session exists this listener
        // ignores everything further.
        if (message.value(QStringLiteral("from")).toString() != hostId || session)
            return;
        // A refusal is reported but does not end the program, which stays in its event loop.
        if (type == u"reject" || type == u"error") {
            report(
                {{QStringLiteral("event"), QStringLiteral("refused")}, {QStringLiteral("message"), message}});
            return;
        }
        if (type != u"accept")
            return;
        report({{QStringLiteral("event"), QStringLiteral("accepted")}});
        session = std::make_unique<PeerSession>(PeerRole::viewer, hostId, signaling);
        watchEnd(*session);
        kept.push_back(session->state.listen([&](SessionState state) {
            if (state == SessionState::connected)
                reportPath(*session, QStringLiteral("connected"));
        }));
        // The handler refers to local variables of this function, which stay alive because exec()
        // below returns only when the program quits.
        QObject::connect(&session->renderer, &webrtc::VideoRenderer::frameChanged, &app, onFrame);
        // The value can be null, so the file handler is set once there is a data object to carry
        // it.
        kept.push_back(session->data.listen([&](const std::shared_ptr<SessionData>& data) {
            if (!data)
                return;
            data->onFileReceived = [](const FileTransfer& file) {
                // A transfer without a path gives an empty name. The open then fails, and the
                // report carries size 0 and the hash of no data.
                QFile stored(file.path.value_or(QString()));
                QCryptographicHash hash(QCryptographicHash::Sha256);
                if (stored.open(QIODevice::ReadOnly))
                    hash.addData(&stored);
                report({{QStringLiteral("event"), QStringLiteral("file")},
                        {QStringLiteral("name"), file.name},
                        {QStringLiteral("size"), double(stored.size())},
                        {QStringLiteral("sha256"), QString::fromLatin1(hash.result().toHex())}});
            };
        }));
        // Comes last, after the listeners for state, frames and data are attached.
        session->startAsViewer();
    });
    signaling.start();
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Qt has already removed its own options, such as the choice of platform plugin, so the
    // positions below hold.
    const QStringList args = app.arguments();
    if (args.size() >= 2 && args[1] == u"host")
        return runHost(app);
    if (args.size() >= 4 && args[1] == u"viewer")
        return runViewer(app, args[2], args[3].toInt());
    std::fprintf(stderr, "usage: netsim_peer host | viewer HOST_ID MEASURE_SECONDS\n");
    // Wrong usage exits with 2, which sets it apart from the 1 of a host without a display.
    return 2;
}
