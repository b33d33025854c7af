// Walks the technician's side through its screens and saves a picture of each: run by
// scripts/screenshots-viewer with two X displays (this program's, with a window manager, and the
// host's desktop, which the in-process host service captures) and a local server.
#include "host_fixture.h"

#include "book/address_book.h"
#include "core/channel_names.h"
#include "core/method_channel.h"
#include "hosting/host_service.h"
#include "hosting/unattended.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "ui/common/chat_view.h"
#include "ui/common/theme.h"
#include "ui/common/transfers_view.h"
#include "ui/viewer/remote_view.h"
#include "ui/viewer/viewer_page.h"

#include "support/futures.h"
#include "support/screenshot_widths.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cstdio>

using namespace corvane;
using namespace corvane::test;

namespace {

// Set once by main from the command line before the first picture; save builds its paths from it.
QString outputDir;
// Raised by check and save and read only at the end of main, so one failed step costs the exit
// status but not the remaining pictures.
int failures = 0;

void note(const QString& text) {
    std::fprintf(stderr, "viewer screenshots: %s\n", qPrintable(text));
}

// Records a failed step and returns, so the tour goes on to its later screens. Code that needs the
// result of a wait, such as a pointer, has to test it again itself.
void check(bool ok, const QString& what) {
    if (!ok) {
        note(QStringLiteral("failed: %1").arg(what));
        ++failures;
    }
}

// The window as it is on the X screen (the video is painted by the view, so a grab of the
// window's pixels shows exactly what the technician sees).
void save(QWidget* window, const QString& name) {
    // Six rounds, about half a second in all: delivering one layout request can post another for a
    // nested widget, and the waits let the window repaint and the X server catch up before its
    // pixels are read.
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QTest::qWait(80);
    }
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    const QPixmap pixels = window->screen()->grabWindow(window->winId());
    if (pixels.isNull() || !pixels.save(path)) {
        note(QStringLiteral("could not save %1").arg(path));
        ++failures;
        return;
    }
    note(path);
}

// The content is only filler, since just the name and the size matter to the transfers. A file
// that cannot be opened is not counted as a failure here.
void writeFile(const QString& path, qint64 size) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray(size, 'x'));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    theme::buildTheme(app);
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    const QString hostDisplay = qEnvironmentVariable("CORVANE_HOST_DISPLAY");
    if (hostDisplay.isEmpty()) {
        note(QStringLiteral("CORVANE_HOST_DISPLAY names the host's desktop"));
        return 1;
    }

    Peer host(QStringLiteral("tour-host"));
    Peer viewer(QStringLiteral("tour-viewer"));
    if (!host.waitRegistered() || !viewer.waitRegistered()) {
        note(QStringLiteral("no registration"));
        return 1;
    }
    // The registration finishing and the address book seeing the login are two separate events, so
    // the wait below asks for both.
    QFuture<void> account = viewer.signaling.registerAccount(QStringLiteral("tecnico@example.org"),
                                                             QStringLiteral("una password lunga"));
    AddressBook book(viewer.signaling);
    check(QTest::qWaitFor([&] { return account.isFinished() && book.loggedIn(); }, 15000),
          QStringLiteral("wait"));

    // The host: this process plays it, capturing the other display.
    MethodMessenger messenger;
    // Input calls are answered with success and go no further, so the host's desktop is never
    // really clicked or typed on.
    messenger.setHandler(inputChannel, [](const QString& method, const QVariantMap&) {
        return method == u"isTrusted" ? MethodResult::success(true) : MethodResult::success();
    });
    freshProfile(QStringLiteral("tour-access"));
    UnattendedAccess access;
    check(settle(access.load(), 5000), QStringLiteral("wait"));
    HostService service(host.signaling, access, &messenger);
    ConsentScript consent; // never answered: the password decides
    consent.install(service);
    // The application opened its own display when it was constructed, so its windows stay there;
    // only what reads DISPLAY from here on gets the host's desktop.
    qputenv("DISPLAY", hostDisplay.toUtf8()); // read when the capture starts

    // Declared after the peers, the book and the service, so it is destroyed before them, together
    // with the page it owns, which was built on them.
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Corvane"));
    window.resize(1100, 720);
    window.show();
    check(QTest::qWaitForWindowExposed(&window), QStringLiteral("wait"));

    // 1. Waiting for the remote user.
    auto* page = new ViewerPage(viewer.signaling, book, host.id());
    window.setCentralWidget(page);
    // Once the host has the request, and nobody answers it, the page stays on its waiting screen
    // for the picture.
    check(QTest::qWaitFor([&] { return !consent.requests.isEmpty(); }, 10000), QStringLiteral("request"));
    test::saveAtWidths(&window, QStringLiteral("viewer-waiting"), 720, save);
    page->close();
    // The first request must be gone from the host before the second page asks, or the two
    // attempts would overlap.
    check(QTest::qWaitFor(
              [&] { return !service.activeRequest() || service.activeRequest() != consent.requests.last(); },
              3000),
          QStringLiteral("wait"));
    QTest::qWait(500);

    // 2. The password card.
    check(settle(access.setPassword(QStringLiteral("password del pc")), 10000), QStringLiteral("wait"));
    // Opened only after the password is set, so that this attempt meets a host that can ask for
    // it.
    page = new ViewerPage(viewer.signaling, book, host.id());
    // The window takes the new page and disposes of the old one, so the closed page must not be
    // used after this.
    window.setCentralWidget(page);
    check(QTest::qWaitFor([&] { return page->passwordField() != nullptr; }, 10000),
          QStringLiteral("challenge"));
    QTest::keyClicks(page->passwordField(), QStringLiteral("password del pc"));
    test::saveAtWidths(&window, QStringLiteral("viewer-password"), 720, save);

    // 3. The live session.
    page->connectButton()->click();
    check(QTest::qWaitFor([&] { return page->phase() == ViewerPage::Phase::connected; }, 40000),
          QStringLiteral("connected"));
    check(QTest::qWaitFor(
              [&] {
                  // Being connected is not enough: the picture needs a laid out video, and the
                  // chat and files below need an open data channel.
                  return page->remoteView() && !page->remoteView()->input().videoRect().isEmpty() &&
                         page->session()->data.value() && page->session()->data.value()->isOpen();
              },
              20000),
          QStringLiteral("video"));
    QTest::qWait(1500);
    test::saveAtWidths(&window, QStringLiteral("viewer-session"), 720, save);

    // 4. Chat and transfers: the host writes and sends a file, the technician answers and sends one.
    std::shared_ptr<SessionData> hostData =
        service.session.value() ? service.session.value()->data.value() : nullptr;
    std::shared_ptr<SessionData> data = page->session()->data.value();
    // Lives until main returns, so the files outlast the transfers that read them.
    QTemporaryDir files;
    if (hostData && data) {
        hostData->sendChat(QStringLiteral("Buongiorno! Il programma di contabilità non si apre più."));
        // The first message arrives while the chat is still closed, so opening it shows a
        // conversation already begun.
        check(QTest::qWaitFor([&] { return data->chat().size() == 1; }, 5000), QStringLiteral("wait"));
        page->toggleChat();
        QTest::qWait(300);
        if (page->chatView()) {
            QTest::keyClicks(page->chatView()->input(),
                             QStringLiteral("Ciao, ora controllo. Mi mandi il file di log?"));
            QTest::keyClick(page->chatView()->input(), Qt::Key_Return);
        }
        hostData->sendChat(QStringLiteral("Eccolo, te lo invio subito."));
        writeFile(files.filePath(QStringLiteral("contabilita.log")), 48 * 1024);
        writeFile(files.filePath(QStringLiteral("schermata errore.png")), 2 * 1024 * 1024 + 300000);
        hostData->sendFiles({files.filePath(QStringLiteral("contabilita.log")),
                             files.filePath(QStringLiteral("schermata errore.png"))});
        writeFile(files.filePath(QStringLiteral("aggiornamento-3.2.pkg")), 6 * 1024 * 1024);
        data->sendFiles({files.filePath(QStringLiteral("aggiornamento-3.2.pkg"))});
        check(QTest::qWaitFor(
                  [&] {
                      // Three are the host's two files and the technician's one. The count comes
                      // first because all_of is true on an empty list; a transfer that ended in
                      // any way other than running satisfies the wait.
                      return data->transfers().size() == 3 &&
                             std::all_of(data->transfers().begin(), data->transfers().end(),
                                         [](const auto& t) { return t->status != TransferStatus::running; });
                  },
                  30000),
              QStringLiteral("transfers"));
        QTest::qWait(800);
        test::saveAtWidths(&window, QStringLiteral("viewer-chat"), 720, save);
        // Closes the chat again, so the next picture shows the transfers without it.
        page->toggleChat();
        QTest::qWait(800);
        test::saveAtWidths(&window, QStringLiteral("viewer-transfers"), 720, save);
    } else {
        check(false, QStringLiteral("session data"));
    }

    // 5. Full screen: the handle, then the toolbar.
    page->setFullscreen(true);
    // Full screen is saved with save directly, one picture at the size the window has, not at
    // several widths.
    QTest::qWait(1500);
    save(&window, QStringLiteral("viewer-fullscreen"));
    page->setControlsShown(true);
    QTest::qWait(800);
    save(&window, QStringLiteral("viewer-fullscreen-toolbar"));
    // The chat below the toolbar, the transfers beside it.
    page->setChatOpen(true);
    QTest::qWait(500);
    save(&window, QStringLiteral("viewer-fullscreen-chat"));
    page->setChatOpen(false);
    // The remote user switches remote control off: the technician sees it in the toolbar.
    service.controlEnabled.set(false);
    page->setFullscreen(false);
    // No condition is awaited here: the pause gives the host's change time to reach the viewer's
    // page.
    QTest::qWait(800);
    test::saveAtWidths(&window, QStringLiteral("viewer-view-only"), 720, save);
    service.controlEnabled.set(true);
    page->setFullscreen(false);
    QTest::qWait(500);

    page->close();
    // The host learns of the close through the connection, so its session ends a little later;
    // waiting lets that happen while the service still exists.
    check(QTest::qWaitFor([&] { return !service.session.value(); }, 10000), QStringLiteral("wait"));
    // Any failed wait or unsaved picture makes the run fail, even if the tour reached its end.
    return failures == 0 ? 0 : 1;
}
