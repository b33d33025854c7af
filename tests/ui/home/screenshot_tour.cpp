// Walks the real program through its screens and saves a picture of each: run by
// scripts/screenshots under Xvfb with a window manager and a local server.
#include "host_fixture.h"

#include "desktop/session_window.h"
#include "hosting/host_service.h"
#include "main.h"
#include "main_window.h"
#include "services.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "ui/home/home_cards.h"
#include "ui/home/home_page.h"
#include "ui/home/login_dialog.h"
#include "ui/hosting/consent_dialog.h"
#include "ui/hosting/session_panel.h"

#include "support/screenshot_widths.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdio>

using namespace corvane;

namespace {

// Drives one live MainWindow as the assisted host, while a second peer in the same process plays
// the technician, and grabs a PNG at each stage. The stages build on one another: registration, ID
// entry, the login and settings dialogs, then consent, connection, chat and the session bar, so a
// later picture depends on the state the earlier steps left. Trouble in save or check does not
// stop the run; it is counted in failures, which main turns into the exit status.
QString outputDir;
int failures = 0;

void note(const QString& text) {
    std::fprintf(stderr, "screenshots: %s\n", qPrintable(text));
}

// Runs five rounds, about 300 ms in all. Each delivers pending layout requests to every object,
// then lets the event loop run, so that a layout change caused by one round is applied in the
// next.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QTest::qWait(60);
    }
}

// The event loop runs before the grab, so the widget must stay alive through settle. grab renders
// the widget itself, not the screen, so window-manager decoration is not in the picture.
void save(QWidget* widget, const QString& name) {
    settle();
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    // The null test comes first, so a missing widget counts as one failure instead of being
    // dereferenced. An unwritable path ends here too.
    if (!widget || !widget->grab().save(path)) {
        note(QStringLiteral("could not save %1").arg(path));
        ++failures;
        return;
    }
    note(path);
}

void check(bool ok, const QString& what) {
    if (!ok) {
        note(QStringLiteral("failed: %1").arg(what));
        ++failures;
    }
}

// qobject_cast also accepts subclasses, so topLevel<QDialog>() finds any kind of dialog. Hidden
// windows are skipped because a closed dialog may still exist. With several matches the choice is
// arbitrary, so each stage closes its dialog before the next lookup.
template <typename T> T* topLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(outputDir);
    const QString profiles = QDir::temp().filePath(QStringLiteral("corvane-screenshots"));
    // Set before the peer and the application are created, so that a home folder they take from
    // the environment is this temporary one.
    qputenv("HOME", profiles.toUtf8());

    // The technician: a second installation in this process.
    test::Peer technician(QStringLiteral("technician"));
    test::freshProfile(QStringLiteral("host"));

    MainWindow window;
    CorvaneApp* app = runApp(window, window.messenger());
    auto* home = qobject_cast<HomePage*>(app->homePage());
    // The first frame, before the server has registered this installation.
    save(&window, QStringLiteral("home-connecting"));

    // Later steps call id().value(), which needs this ID to be present.
    check(QTest::qWaitFor([&] { return app->services().signaling().id().has_value(); }, 20000), "registered");
    check(technician.waitRegistered(), "technician registered");
    // The one-time start-at-login offer appears after the first frame; answer it.
    (void)QTest::qWaitFor([] { return topLevel<QDialog>() != nullptr; }, 3000);
    // No offer within three seconds is accepted: the picture is skipped and nothing is counted.
    if (auto* offer = topLevel<QDialog>()) {
        save(offer, QStringLiteral("autostart-offer"));
        for (auto* b : offer->findChildren<QPushButton*>())
            if (b->text() == u"No, grazie")
                b->click();
    }
    // Answered, the keyboard is back on "ID remoto".
    check(QTest::qWaitFor([&] { return QApplication::focusWidget() == home->connectCard()->field(); }, 3000),
          "focus on the remote ID");
    test::saveAtWidths(&window, QStringLiteral("home"), 720, save);
    // An incomplete ID, marked on the field.
    home->connectCard()->field()->setText(QStringLiteral("312 894"));
    // Six digits where an ID has nine, so the card marks the field instead of connecting. Clearing
    // it afterwards keeps the partial ID out of later pictures.
    home->connectCard()->submit();
    save(&window, QStringLiteral("home-incomplete-id"));
    home->connectCard()->field()->clear();

    home->login();
    if (auto* login = topLevel<LoginDialog>()) {
        login->emailField()->setText(QStringLiteral("anna.rossi@example.com"));
        save(login, QStringLiteral("login"));
        login->setRegisterMode(true);
        save(login, QStringLiteral("login-register"));
        login->reject();
    } else {
        check(false, "login dialog");
    }

    home->settings();
    if (auto* dialog = topLevel<BasicDialog>()) {
        save(dialog, QStringLiteral("settings"));
        dialog->reject();
    } else {
        check(false, "settings dialog");
    }

    // A request from the technician: the consent dialog.
    technician.signaling.send({{"type", "connect"}, {"to", app->services().signaling().id().value()}});
    check(QTest::qWaitFor([] { return topLevel<ConsentDialog>() != nullptr; }, 10000), "consent dialog");
    if (auto* consent = topLevel<ConsentDialog>()) {
        QTest::qWait(1200); // one tick of the countdown
        save(consent, QStringLiteral("consent"));
        consent->acceptButton()->click();
    }
    // The accept answers the click above; only then is the viewer built, on the technician's own
    // signaling.
    check(technician.waitFor(QStringLiteral("accept")).has_value(), "accepted");
    auto viewer = std::make_shared<PeerSession>(PeerRole::viewer, app->services().signaling().id().value(),
                                                technician.signaling);
    viewer->startAsViewer();
    HostService& host = app->services().host();
    // The session is fetched anew on each poll and tested for null first, since it may not exist
    // yet.
    check(QTest::qWaitFor(
              [&] { return host.session() && host.session()->state() == SessionState::connected; }, 30000),
          "session connected");
    check(QTest::qWaitFor([&] { return home->sessionPanel() != nullptr; }, 5000), "panel");
    check(QTest::qWaitFor([&] { return host.session() && host.session()->data(); }, 20000), "host data");
    save(&window, QStringLiteral("session-panel"));
    // Remote control switched off: the panel says what that means.
    host.controlEnabled.set(false);
    save(&window, QStringLiteral("session-panel-view-only"));
    host.controlEnabled.set(true);

    // The technician writes: the panel opens its chat and grows.
    check(QTest::qWaitFor([&] { return viewer->data() && viewer->data()->isOpen(); }, 20000), "viewer data");
    if (viewer->data())
        viewer->data()->sendChat(
            QStringLiteral("Buongiorno, sono Marco dell'assistenza. Vedo il suo schermo."));
    check(QTest::qWaitFor([&] { return home->sessionPanel() && home->sessionPanel()->chatOpen(); }, 10000),
          "chat opened");
    (void)QTest::qWaitFor([&] { return window.height() >= SessionWindow::panelChatSize.height(); }, 3000);
    // The reply is optional: without a data channel it is skipped and not counted.
    if (auto data = host.session() ? host.session()->data() : nullptr)
        data->sendChat(QStringLiteral("Salve! Il programma non si apre."));
    save(&window, QStringLiteral("session-panel-chat"));

    // "Mostra Corvane": the normal page with the session bar.
    home->setPanel(false);
    (void)QTest::qWaitFor([&] { return home->sessionBar() != nullptr; }, 3000);
    test::saveAtWidths(&window, QStringLiteral("home-session-bar"), 720, save);

    // The host ends first and its session is given ten seconds to go; then the viewer is disposed,
    // and settle lets queued work finish before the locals are destroyed.
    host.stop();
    (void)QTest::qWaitFor([&] { return !host.session(); }, 10000);
    viewer->dispose();
    settle();
    note(QStringLiteral("done, %1 failure(s)").arg(failures));
    return failures == 0 ? 0 : 1;
}
