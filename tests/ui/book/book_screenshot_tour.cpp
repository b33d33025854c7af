// Walks the real program through the devices panel and the history dialog and saves a picture
// of each: run by scripts/book-screenshots under Xvfb with a window manager and a local server.
#include "book/address_book.h"
#include "main.h"
#include "main_window.h"
#include "services.h"
#include "signaling/signaling.h"
#include "support/futures.h"
#include "support/screenshot_widths.h"
#include "support/test_env.h"
#include "ui/book/devices_panel.h"
#include "ui/book/history_dialog.h"

#include <QApplication>
#include <QDir>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

using namespace corvane;

namespace {

QString outputDir;
int failures = 0;

void note(const QString& text) {
    std::fprintf(stderr, "book screenshots: %s\n", qPrintable(text));
}

void check(bool ok, const QString& what) {
    if (!ok) {
        note(QStringLiteral("failed: %1").arg(what));
        ++failures;
    }
}

// An operation the tour builds on: noted as a failure with its reason unless it succeeds.
template <typename T> void check(const QFuture<T>& operation, const QString& what) {
    const QString failure = test::outcome(operation);
    check(failure.isEmpty(), failure.isEmpty() ? what : QStringLiteral("%1 (%2)").arg(what, failure));
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QTest::qWait(60);
    }
}

void save(const QPixmap& picture, const QString& name) {
    const QString path = QDir(outputDir).filePath(name + QStringLiteral(".png"));
    if (picture.isNull() || !picture.save(path)) {
        note(QStringLiteral("could not save %1").arg(path));
        ++failures;
        return;
    }
    note(path);
}

void save(QWidget* widget, const QString& name) {
    settle();
    save(widget ? widget->grab() : QPixmap(), name);
}

template <typename T> T* topLevel(const QString& title = {}) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w);
            t && t->isVisible() && (title.isEmpty() || w->windowTitle() == title))
            return t;
    return nullptr;
}

// Another installation that accepts every request of `technician`, the first one of them by
// the unattended password.
struct Host {
    std::unique_ptr<Signaling> signaling = std::make_unique<Signaling>();
    Subscription listener;
    int requests = 0;

    Host(const QString& profile, const QString& technician) {
        test::freshProfile(profile);
        listener = signaling->messages.listen([this, technician](const QJsonObject& m) {
            if (m.value("type") != QLatin1String("request") || m.value("from") != technician)
                return;
            QJsonObject accept{{"type", "accept"}, {"to", technician}};
            if (requests++ == 0)
                accept.insert("via", "password");
            signaling->send(accept);
        });
        signaling->start();
    }
    QString id() const { return signaling->id().value_or(QString()); }
};

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(outputDir);
    qputenv("HOME", QDir::temp().filePath(QStringLiteral("corvane-book-screenshots")).toUtf8());

    test::freshProfile(QStringLiteral("technician"));
    MainWindow window;
    CorvaneApp* app = runApp(window, window.messenger());
    Services& services = app->services();
    Signaling& signaling = services.signaling();
    AddressBook& book = services.book();
    check(QTest::qWaitFor([&] { return signaling.id().has_value(); }, 20000), "registered");
    // The one-time start-at-login offer appears after the first frame; answer it.
    (void)QTest::qWaitFor([] { return topLevel<QDialog>() != nullptr; }, 3000);
    if (auto* offer = topLevel<QDialog>())
        for (auto* b : offer->findChildren<QPushButton*>())
            if (b->text() == u"No, grazie")
                b->click();

    // The panel lives in the home page; shown on its own only while the home page lacks it.
    DevicesPanel* panel = window.findChild<DevicesPanel*>();
    std::unique_ptr<QWidget> standalone;
    if (!panel) {
        note(QStringLiteral("the home page shows no devices panel: taking it on its own"));
        standalone = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(standalone.get());
        panel = new DevicesPanel(
            services, [](const QString&) {}, standalone.get());
        layout->addWidget(panel);
        standalone->resize(560, 720);
        standalone->show();
    }
    QWidget* frame = standalone ? standalone.get() : &window;
    test::saveAtWidths(frame, QStringLiteral("devices-logged-out"), 720,
                       [](QWidget* w, const QString& name) { save(w, name); });

    check(signaling.registerAccount(QStringLiteral("tecnico@example.com"), QStringLiteral("segreto-lungo-1")),
          "account");
    check(QTest::qWaitFor([&] { return book.loggedIn() && !book.loading(); }, 20000), "book loaded");
    save(frame, QStringLiteral("devices-empty"));

    // Two hosts reached through accepted sessions (they join the book with today's date), a
    // few devices added by ID, two groups.
    const QString technician = *signaling.id();
    Host reception(QStringLiteral("host-reception"), technician);
    Host cassa(QStringLiteral("host-cassa"), technician);
    check(QTest::qWaitFor([&] { return !reception.id().isEmpty() && !cassa.id().isEmpty(); }, 20000),
          "hosts registered");
    for (Host* host : {&reception, &cassa, &reception}) {
        const int before = host->requests;
        signaling.send({{"type", "connect"}, {"to", host->id()}});
        check(QTest::qWaitFor([&] { return host->requests > before; }, 20000), "accepted");
        QTest::qWait(1500); // a session of a second or two
        signaling.send({{"type", "hangup"}, {"to", host->id()}});
    }
    // One more session with the reception, still running.
    signaling.send({{"type", "connect"}, {"to", reception.id()}});
    check(QTest::qWaitFor([&] { return reception.requests == 3; }, 20000), "running session");

    check(book.createGroup(QStringLiteral("Studio Bianchi")), "group");
    check(book.createGroup(QStringLiteral("Negozio via Roma")), "group");
    const qint64 studio = book.groups().value(0).id;
    const qint64 negozio = book.groups().value(1).id;
    check(book.refresh(), "refresh");
    check(book.rename(reception.id(), QStringLiteral("Reception")), "rename");
    check(book.moveToGroup(reception.id(), studio), "move");
    check(book.rename(cassa.id(), QStringLiteral("Cassa 2")), "rename");
    check(book.moveToGroup(cassa.id(), negozio), "move");
    check(book.saveCredential(cassa.id(), StoredCredential{"c2FsZS1kaS1wcm92YQ==", "Y2hpYXZlLWRlcml2YXRh"}),
          "credential");
    check(book.add(QStringLiteral("482913075"), studio), "add");
    check(book.rename(QStringLiteral("482913075"), QStringLiteral("Portatile Anna")), "rename");
    check(book.add(QStringLiteral("731204568")), "add");
    check(book.rename(QStringLiteral("731204568"), QStringLiteral("Server magazzino")), "rename");
    // The cash desk goes offline; the reception stays online.
    const QString cassaId = cassa.id();
    cassa.signaling.reset();
    QTest::qWait(300);
    check(book.refresh(), "refresh");
    test::saveAtWidths(frame, QStringLiteral("devices-groups"), 720,
                       [](QWidget* w, const QString& name) { save(w, name); });

    // The menu of the cash desk: the screen around the window and the open menu.
    QListView* list = panel->list();
    int row = -1;
    for (int r = 0; r < panel->model()->rowCount(); ++r)
        if (panel->model()->device(r).id == cassaId)
            row = r;
    check(row >= 0, "cash desk listed");
    if (row >= 0) {
        const QRect rect = list->visualRect(panel->model()->index(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          DeviceTileDelegate::menuButtonRect(rect).center());
        check(QTest::qWaitFor([] { return topLevel<QMenu>() != nullptr; }, 5000), "menu shown");
        settle();
        if (QMenu* menu = topLevel<QMenu>()) {
            const QRect area = frame->frameGeometry().united(menu->geometry()).adjusted(-8, -8, 8, 8);
            save(frame->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()),
                 QStringLiteral("devices-menu"));
            menu->close();
        }
    }

    // The history of every device.
    for (auto* button : panel->findChildren<QToolButton*>())
        if (button->toolTip() == u"Ore di assistenza")
            button->click();
    auto* history = topLevel<HistoryDialog>(QStringLiteral("Ore di assistenza"));
    check(QTest::qWaitFor(
              [&] {
                  history = topLevel<HistoryDialog>(QStringLiteral("Ore di assistenza"));
                  return history && history->records().has_value();
              },
              20000),
          "history loaded");
    save(history, QStringLiteral("history"));
    if (history)
        history->close();

    // CORVANE_TOUR_HOLD=SECONDS keeps the program open afterwards, for a look from outside
    // (assistive technology, xwd).
    if (const int hold = qEnvironmentVariableIntValue("CORVANE_TOUR_HOLD"); hold > 0) {
        note(QStringLiteral("holding for %1 s").arg(hold));
        QTest::qWait(hold * 1000);
    }
    note(failures ? QStringLiteral("%1 failures").arg(failures) : QStringLiteral("done"));
    return failures ? 1 : 0;
}
