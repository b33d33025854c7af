// A second installation for the clipboard test, run as its own process on its own X display:
//   clipboard_peer viewer HOST_ID   joins HOST_ID as a viewer; prints "open" once the data channel
//                                   is open and "clip <text>" for every clipboard text received
//   clipboard_peer read             prints the display's clipboard text ("none" when there is none)
//   clipboard_peer write TEXT       puts TEXT on the clipboard and serves it until killed
#include "session/peer_session.h"
#include "session/transfer.h"
#include "signaling/signaling.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace corvane;

namespace {

void say(const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

int runViewer(QGuiApplication& app, const QString& hostId) {
    Signaling link;
    std::unique_ptr<PeerSession> session;
    Subscription dataWatch, stateWatch;
    Subscription messages = link.messages.listen([&](const QJsonObject& m) {
        if (m.value("from") != hostId || m.value("type") != QLatin1String("accept") || session)
            return;
        session = std::make_unique<PeerSession>(PeerRole::viewer, hostId, link);
        stateWatch = session->state.listen([&](SessionState s) {
            if (s == SessionState::ended) {
                say(QStringLiteral("ended"));
                QTimer::singleShot(0, &app, &QCoreApplication::quit);
            }
        });
        dataWatch = session->data.listen([&](const std::shared_ptr<SessionData>& data) {
            if (!data)
                return;
            data->onClipboard = [] { say(QStringLiteral("clip ") + QGuiApplication::clipboard()->text()); };
            data->opened.whenCompleted([] { say(QStringLiteral("open")); });
        });
        session->startAsViewer();
    });
    Subscription registered = link.id.listen([&](const std::optional<QString>& id) {
        if (id) {
            say(QStringLiteral("id ") + *id);
            link.send({{"type", "connect"}, {"to", hostId}});
        }
    });
    link.start();
    const int code = app.exec();
    if (session)
        session->dispose();
    return code;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("viewer") && args.size() == 3)
        return runViewer(app, args.at(2));
    if (mode == QLatin1String("read")) {
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        say(mime && mime->hasText() ? QStringLiteral("text ") + mime->text() : QStringLiteral("none"));
        return 0;
    }
    if (mode == QLatin1String("write") && args.size() == 3) {
        QGuiApplication::clipboard()->setText(args.at(2));
        say(QStringLiteral("written"));
        return app.exec();
    }
    std::fprintf(stderr, "usage: clipboard_peer viewer HOST_ID | read | write TEXT\n");
    return 2;
}
