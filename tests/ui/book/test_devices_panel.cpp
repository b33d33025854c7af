// The devices panel and the history dialog, offscreen, against the real corvane-server.
#include "book/address_book.h"
#include "book/session_history.h"
#include "services.h"
#include "signaling/signaling.h"
#include "support/accessibility.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"
#include "ui/book/devices_panel.h"
#include "ui/book/history_dialog.h"
#include "ui/common/accessibility.h"
#include "ui/common/dialogs.h"
#include "ui/common/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace corvane;
using namespace corvane::test;

namespace {

// An upper limit for waits that depend on the server or on a window appearing. A wait ends as soon
// as its condition holds, so a generous value slows down only failures.
constexpr int waitMs = 20000;
const QString password = QStringLiteral("segreto-lungo-1");

// The serial separates two calls within the same millisecond, and the time separates one run from
// the next.
QString uniqueEmail() {
    static int serial = 0;
    return QStringLiteral("panel.%1.%2@example.com").arg(QDateTime::currentMSecsSinceEpoch()).arg(++serial);
}

// The visible dialog (or menu) with that title, once it is shown.
template <typename T = QWidget> T* shownWindow(const QString& title) {
    // Stays null when the time runs out, and the caller gets that null.
    T* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            // The list is read again at each poll, because the window may be created only while
            // qWaitFor runs the event loop.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* candidate = qobject_cast<T*>(w);
                // The type is checked too, so a menu and a dialog with the same title are not
                // confused. The object name serves for windows whose title varies, such as the
                // group sheet, which is titled after its group.
                if (candidate && w->isVisible() && (w->windowTitle() == title || w->objectName() == title)) {
                    found = candidate;
                    return true;
                }
            }
            return false;
        },
        waitMs);
    return found;
}

// Returns the first match at any depth, hidden widgets included, or null. The accessible name
// finds controls whose text says something else: the search field's text() is what was typed in
// it, and the header's tool buttons are looked up by name in the same way.
template <typename T = QAbstractButton> T* childWithText(QWidget* parent, const QString& text) {
    for (T* child : parent->findChildren<T*>())
        if (child->text() == text || child->accessibleName() == text)
            return child;
    return nullptr;
}

// A chip is told from the panel's other push buttons by its "chip" property. The selected one gets
// an asterisk, as in "Tutti (2)*", so one comparison covers labels, counts, order and selection.
QStringList chipTexts(DevicesPanel& panel) {
    QStringList texts;
    for (auto* chip : panel.findChildren<QPushButton*>())
        if (chip->property("chip").toBool())
            texts.append(chip->text() + (chip->isChecked() ? QStringLiteral("*") : QString()));
    return texts;
}

// Reads the model, not the screen: the names are there even for rows that are scrolled out of
// view.
QStringList rowNames(DevicesPanel& panel) {
    QStringList names;
    for (int row = 0; row < panel.model()->rowCount(); ++row)
        names.append(panel.model()->index(row).data().toString());
    return names;
}

// Answers a prompt: types into its field and presses its confirm button.
bool answerPrompt(const QString& title, const QString& text, const QString& confirmLabel) {
    // shownWindow() waits, so this may be called right after the click that opens the prompt.
    // False means the prompt did not appear, and the caller's QVERIFY then stops the test.
    auto* dialog = shownWindow<QDialog>(title);
    if (!dialog)
        return false;
    auto* field = dialog->findChild<QLineEdit*>();
    // The typed text must replace what the prompt was opened with; otherwise renaming "Cassa" to
    // "Cassa 2" would add to the old alias.
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::mouseClick(childWithText<QPushButton>(dialog, confirmLabel), Qt::LeftButton);
    return true;
}

} // namespace

// init() builds a server, the services and a panel for each test function, and cleanup() takes
// them down again, so no test sees the account or book of another. The other installations are
// further Signaling objects in this same process, each started under its own profile.
class TestDevicesPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerProcess> server;
    // The panel is built on a reference to this object, so the services must outlive it.
    std::unique_ptr<Services> services;
    std::unique_ptr<DevicesPanel> panel;
    QStringList connected; // IDs passed to onConnect
    int loginRequests = 0;

    // Kept until cleanup(), because a host is online only while its Signaling object lives.
    std::vector<std::unique_ptr<Signaling>> hosts;
    // These listeners hold raw pointers into hosts and must be dropped before it.
    std::vector<Subscription> hostListeners;

    AddressBook& book() { return services->book(); }

    // Another installation that this one reached through an accepted session: it is in the
    // book, online, with its last connection. The session has ended.
    QString contactedHost(const QString& profile) {
        // init() has already waited for this ID, so it can be dereferenced. The host's listener
        // takes a copy because it outlives this function.
        const QString technician = *services->signaling().id();
        // The profile is an environment variable and so belongs to the whole process. It is set to
        // the host's just long enough to create and start the host, then put back for this
        // installation.
        const QString current = qEnvironmentVariable("CORVANE_PROFILE");
        freshProfile(profile);
        auto host = std::make_unique<Signaling>();
        Signaling* raw = host.get();
        host->start();
        qputenv("CORVANE_PROFILE", current.toUtf8());
        // An empty result means failure; the caller checks for it before using the ID.
        if (!QTest::qWaitFor([&] { return raw->id().has_value(); }, waitMs))
            return {};
        // What one side sends as "connect" reaches the other as "request". The host answers those
        // of this installation alone and ignores all other messages.
        hostListeners.push_back(raw->messages.listen([raw, technician](const QJsonObject& m) {
            if (m.value("type") == "request" && m.value("from") == technician)
                raw->send({{"type", "accept"}, {"to", technician}});
        }));
        const QString id = *raw->id();
        // The technician hangs up only once the accept has reached it: earlier, the server would
        // take the hangup for a cancelled request.
        bool accepted = false;
        // This listener refers to local variables, so it must end with the function. Being
        // declared after them, it is destroyed before them.
        Subscription technicianListener = services->signaling().messages.listen([&](const QJsonObject& m) {
            if (m.value("type") == "accept" && m.value("from") == id)
                accepted = true;
        });
        // Moving the pointer does not move the object, so raw and the listener above stay valid.
        hosts.push_back(std::move(host));
        services->signaling().send({{"type", "connect"}, {"to", id}});
        if (!QTest::qWaitFor([&] { return accepted; }, waitMs))
            return {};
        services->signaling().send({{"type", "hangup"}, {"to", id}});
        return id;
    }

    // Registers a new account, so the book starts empty. An empty outcome means success. The
    // second wait matters because the account may be accepted before its book has loaded, and the
    // tests expect a settled list.
    bool logIn() {
        return outcome(services->signaling().registerAccount(uniqueEmail(), password)).isEmpty() &&
               QTest::qWaitFor([&] { return !book().loading() && book().loggedIn(); }, waitMs);
    }

    // The panel row of a device, or -1.
    int rowOf(const QString& id) {
        // Searches the rows shown now: a device hidden by the chip or the query also gives -1.
        for (int row = 0; row < panel->model()->rowCount(); ++row)
            if (panel->model()->device(row).id == id)
                return row;
        return -1;
    }

    QMenu* openMenu(const QString& id) {
        const int row = rowOf(id);
        if (row < 0)
            return nullptr;
        QListView* list = panel->list();
        // The rectangle below depends on the scroll position, so the row is brought into view
        // first; a click outside the viewport would miss it.
        list->scrollTo(panel->model()->index(row));
        const QRect rect = list->visualRect(panel->model()->index(row));
        // The button is part of the tile and not a widget of its own, so the click goes to the
        // viewport at the place the delegate gives for it. A click in the middle of the row would
        // connect instead.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          DeviceTileDelegate::menuButtonRect(rect).center());
        return shownWindow<QMenu>(QStringLiteral("deviceMenu"));
    }

    static QStringList actionTexts(QMenu* menu) {
        QStringList texts;
        for (QAction* a : menu->actions())
            texts.append(a->text());
        return texts;
    }

    static void choose(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions())
            if (a->text() == text) {
                // Triggering an action from code leaves its menu open, so the menu is closed
                // first, as it is when a user picks an entry.
                menu->close();
                a->trigger();
                return;
            }
        // QFAIL records the failure and leaves this helper; the test that called it goes on.
        QFAIL(qPrintable("no menu entry " + text));
    }

    // Reports all the defects together, one per line. As in choose(), a failure returns from the
    // helper and not from the test.
    static void expectAccessible(QWidget* root) {
        const QStringList defects = accessibilityDefects(root);
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
    }

private slots:
    // Runs once, before the first init(): both calls act on the whole application and are in place
    // before any panel is built.
    void initTestCase() {
        theme::buildTheme(*qApp);
        installAccessibility(); // as the program does at start-up
    }

    // The order matters: the server runs and is exported to the environment, and the profile is
    // fresh, before Services is created and signaling starts.
    void init() {
        server = std::make_unique<ServerProcess>();
        QVERIFY2(server->start(), qPrintable(server->output()));
        server->exportToEnvironment();
        // Named after the running test, so that two tests do not share a profile.
        freshProfile(QString::fromLatin1(QTest::currentTestFunction()));
        services = std::make_unique<Services>(nullptr);
        // Keeps the periodic reload out of the tests. One of them counts the loads after a login,
        // and another needs the panel to go on showing a device the server has already removed.
        book().setReloadInterval(std::chrono::hours(1));
        services->signaling().start();
        // The tests read this ID without checking it, so none may start before it has arrived.
        QVERIFY(QTest::qWaitFor([&] { return services->signaling().id().has_value(); }, waitMs));
        // QTest uses one object for all test functions, so whatever the previous one recorded must
        // be cleared here.
        connected.clear();
        loginRequests = 0;
        panel =
            std::make_unique<DevicesPanel>(*services, [this](const QString& id) { connected.append(id); });
        panel->setOnLogin([this] { ++loginRequests; });
        // A fixed size, which the test of the chips restores after narrowing the panel.
        panel->resize(520, 640);
        panel->show();
    }

    void cleanup() {
        // Listeners go before the hosts they point to. The panel then goes before the services it
        // refers to, and the server goes last, after its clients.
        hostListeners.clear();
        hosts.clear();
        // A test that fails midway can leave a dialog or a menu open, and shownWindow() in the
        // next test could find it by its title.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != panel.get() && w->isVisible())
                w->close();
        panel.reset();
        services.reset();
        server.reset();
    }

    void loggedOutShowsOnlyTheInvitationThenTheBook() {
        QWidget* invitation = panel->findChild<QWidget*>(QStringLiteral("loggedOut"));
        QWidget* bookCard = panel->findChild<QWidget*>(QStringLiteral("book"));
        QVERIFY(invitation->isVisible());
        QVERIFY(!bookCard->isVisible());
        // isVisible() takes the parents into account, so a field inside the hidden book card
        // counts as hidden.
        for (QLineEdit* field : panel->findChildren<QLineEdit*>())
            QVERIFY(!field->isVisible());
        QVERIFY(!panel->list()->isVisible());
        expectAccessible(panel.get());
        // The callback just counts here; the login itself is done by logIn() further down.
        QTest::mouseClick(childWithText<QPushButton>(invitation, "Accedi o registrati"), Qt::LeftButton);
        QCOMPARE(loginRequests, 1);

        // Logging in loads the book; while it loads with nothing on it, only the indicator shows.
        auto* progress = bookCard->findChild<QProgressBar*>();
        // The text for an empty list is recognised by its word wrap; with several such labels the
        // last would be taken.
        QLabel* emptyText = nullptr;
        for (QLabel* l : bookCard->findChildren<QLabel*>())
            if (l->wordWrap())
                emptyText = l;
        // Gets one entry for each notification that arrives while the book is loading.
        QList<bool> progressWhileLoading;
        Subscription watch = book().addListener([&] {
            if (book().loading())
                progressWhileLoading.append(progress->isVisible() && !emptyText->isVisible());
        });
        QVERIFY(logIn());
        // Exactly one entry: login must cause one loading notification, and the panel must already
        // show the indicator and hide the text by the time this listener runs.
        QCOMPARE(progressWhileLoading, QList<bool>({true}));
        QVERIFY(bookCard->isVisible() && !invitation->isVisible());
        QVERIFY(!progress->isVisible());
        QCOMPARE(emptyText->text(), QStringLiteral("I dispositivi a cui ti colleghi compariranno qui."));
        QVERIFY(emptyText->isVisible());
        QCOMPARE(chipTexts(*panel), QStringList({"Tutti (0)*"})); // no groups: one chip

        // A search that hides every device.
        QCOMPARE(outcome(book().add("123456789")), QString());
        // Added by ID alone, the device has no alias or name, so the formatted ID is shown.
        QCOMPARE(rowNames(*panel), QStringList({"123 456 789"}));
        auto* search = childWithText<QLineEdit>(bookCard, "Cerca per nome o ID");
        QVERIFY(search);
        QTest::keyClicks(search, " zz ");
        // The panel trims the query, so stray blanks around it do not affect the search.
        QCOMPARE(panel->query(), QStringLiteral("zz"));
        // The search field's clear button is named, as every other control of the book.
        expectAccessible(panel.get());
        QCOMPARE(emptyText->text(), QStringLiteral("Nessun dispositivo corrisponde alla ricerca."));
        QVERIFY(emptyText->isVisible() && !panel->list()->isVisible());
        search->clear();
        // The space falls where the formatted ID has one: "456 7" is part of "123 456 789".
        QTest::keyClicks(search, "456 7");
        QCOMPARE(rowNames(*panel), QStringList({"123 456 789"}));

        // A click on the row connects to the device.
        QTest::mouseClick(panel->list()->viewport(), Qt::LeftButton, {},
                          panel->list()->visualRect(panel->model()->index(0)).center());
        // The callback receives the bare ID, not the formatted text of the row.
        QCOMPARE(connected, QStringList({"123456789"}));

        QCOMPARE(outcome(services->signaling().logout()), QString());
        // Checked without a wait: the panel must have switched back by the time the logout has its
        // outcome.
        QVERIFY(invitation->isVisible() && !bookCard->isVisible());
    }

    void groupsChipsAndAddingIntoTheShownGroup() {
        QVERIFY(logIn());
        QCOMPARE(outcome(book().createGroup("Clienti")), QString());
        QCOMPARE(outcome(book().createGroup("Casa")), QString());
        // Groups keep the order in which they were created, so the first is "Clienti", although
        // "Casa" would precede it by name.
        const qint64 clienti = book().groups()[0].id;
        QCOMPARE(outcome(book().add("111111111", clienti)), QString());
        QCOMPARE(outcome(book().add("222222222")), QString());
        // The chip for devices without a group comes last, and it appears once there are groups.
        // The counts cover the whole book: one device in Clienti and one in none make two.
        QCOMPARE(chipTexts(*panel),
                 QStringList({"Tutti (2)*", "Clienti (1)", "Casa (0)", "Senza gruppo (1)"}));
        expectAccessible(panel.get());
        // Narrow, the chips go on more lines: each is whole, none scrolled away.
        const int narrow = panel->minimumSizeHint().width();
        panel->resize(narrow, 640);
        QTRY_COMPARE(panel->width(), narrow);
        // Resizing can leave layout requests in the event queue. They are delivered now, so that
        // the positions measured below are final.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (const char* text : {"Tutti (2)", "Clienti (1)", "Casa (0)", "Senza gruppo (1)"}) {
            auto* chip = childWithText<QPushButton>(panel.get(), text);
            QVERIFY(chip);
            // A chip's position is relative to its own parent, so it is mapped to the panel before
            // the comparison.
            const QRect inPanel(chip->mapTo(panel.get(), QPoint(0, 0)), chip->size());
            QVERIFY2(panel->rect().contains(inPanel), text);
            // A chip may lie inside the panel and still be squeezed. At its size hint or wider,
            // its label is not cut.
            QVERIFY2(chip->width() >= chip->sizeHint().width(),
                     qPrintable(QStringLiteral("%1: %2 < %3 at %4,%5")
                                    .arg(QString::fromUtf8(text))
                                    .arg(chip->width())
                                    .arg(chip->sizeHint().width())
                                    .arg(chip->x())
                                    .arg(chip->y())));
        }
        panel->resize(520, 640);

        QTest::mouseClick(childWithText<QPushButton>(panel.get(), "Clienti (1)"), Qt::LeftButton);
        QCOMPARE(panel->filter(), Filter::group(clienti));
        QCOMPARE(rowNames(*panel), QStringList({"111 111 111"}));
        // Selecting the selected chip keeps it, by a click as by a screen reader's toggle.
        QTest::mouseClick(childWithText<QPushButton>(panel.get(), "Clienti (1)"), Qt::LeftButton);
        QCOMPARE(chipTexts(*panel),
                 QStringList({"Tutti (2)", "Clienti (1)*", "Casa (0)", "Senza gruppo (1)"}));
        QVERIFY(toggleAccessibly(childWithText<QPushButton>(panel.get(), "Clienti (1)")));
        QCOMPARE(chipTexts(*panel),
                 QStringList({"Tutti (2)", "Clienti (1)*", "Casa (0)", "Senza gruppo (1)"}));
        // The toggle of another chip filters as its click does.
        QVERIFY(toggleAccessibly(childWithText<QPushButton>(panel.get(), "Senza gruppo (1)")));
        QCOMPARE(panel->filter(), Filter::ungrouped());
        QCOMPARE(rowNames(*panel), QStringList({"222 222 222"}));
        QTest::mouseClick(childWithText<QPushButton>(panel.get(), "Clienti (1)"), Qt::LeftButton);
        QCOMPARE(panel->filter(), Filter::group(clienti));

        // A device added while the group is shown lands in it; the ID may be typed with spaces.
        QTest::mouseClick(childWithText<QToolButton>(panel.get(), "Aggiungi dispositivo"), Qt::LeftButton);
        QVERIFY(answerPrompt("Aggiungi dispositivo", "333 444 555", "Aggiungi"));
        // Closing the prompt just starts the request; the row appears once the server has
        // answered.
        QTRY_COMPARE_WITH_TIMEOUT(rowNames(*panel).size(), 2, waitMs);
        // The prompt asks for no group: the device takes it from the chip that is selected. The
        // spaces typed in the ID are gone.
        QCOMPARE(book().byId("333444555")->groupId, std::optional<qint64>(clienti));
        QCOMPARE(chipTexts(*panel),
                 QStringList({"Tutti (3)", "Clienti (2)*", "Casa (0)", "Senza gruppo (1)"}));

        // An ID without nine digits is refused before any request.
        QTest::mouseClick(childWithText<QToolButton>(panel.get(), "Aggiungi dispositivo"), Qt::LeftButton);
        QVERIFY(answerPrompt("Aggiungi dispositivo", "12345", "Aggiungi"));
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(), QStringLiteral("Inserisci un ID di 9 cifre"), waitMs);
        // Still the three devices from before: the short ID added nothing.
        QCOMPARE(book().devices().size(), 3);

        // A new group through the header.
        QTest::mouseClick(childWithText<QToolButton>(panel.get(), "Nuovo gruppo"), Qt::LeftButton);
        // The blanks around the name are removed, as the label of the new chip shows.
        QVERIFY(answerPrompt("Nuovo gruppo", "  Ufficio  ", "Crea"));
        QTRY_VERIFY_WITH_TIMEOUT(chipTexts(*panel).contains("Ufficio (0)"), waitMs);

        // A long press on a group's chip opens its sheet, and selects nothing.
        auto* casa = childWithText<QPushButton>(panel.get(), "Casa (0)");
        // Press without release: shownWindow() runs the event loop while it waits, which gives the
        // panel time to take this as a long press.
        QTest::mousePress(casa, Qt::LeftButton);
        auto* sheet = shownWindow<QDialog>(QStringLiteral("groupSheet"));
        QVERIFY(sheet);
        // The release comes after the sheet has opened and must not count as a click, or the
        // filter would change to Casa.
        QTest::mouseRelease(casa, Qt::LeftButton);
        QCOMPARE(panel->filter(), Filter::group(clienti));
        QCOMPARE(sheet->windowTitle(), QStringLiteral("Casa"));
        QTest::mouseClick(childWithText(sheet, "Rinomina gruppo"), Qt::LeftButton);
        QVERIFY(answerPrompt("Rinomina gruppo", "Casa mia", "Salva"));
        QTRY_VERIFY_WITH_TIMEOUT(chipTexts(*panel).contains("Casa mia (0)"), waitMs);

        // Deleting the selected group through its sheet (a right click) falls back to all devices.
        QPushButton* chip = childWithText<QPushButton>(panel.get(), "Clienti (2)");
        // The event is built by hand and sent straight to the chip, with the same point in the
        // chip's and in screen coordinates.
        QContextMenuEvent rightClick(QContextMenuEvent::Mouse, chip->rect().center(),
                                     chip->mapToGlobal(chip->rect().center()));
        QApplication::sendEvent(chip, &rightClick);
        sheet = shownWindow<QDialog>(QStringLiteral("groupSheet"));
        QVERIFY(sheet);
        auto* remove = childWithText(sheet, "Elimina gruppo");
        QCOMPARE(remove->accessibleDescription(), QStringLiteral("I dispositivi restano nella rubrica"));
        QTest::mouseClick(remove, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(panel->filter(), Filter::all(), waitMs);
        // Deleting the group leaves its devices in the book: the two from Clienti join the one
        // without a group, which makes three.
        QCOMPARE(chipTexts(*panel),
                 QStringList({"Tutti (3)*", "Casa mia (0)", "Ufficio (0)", "Senza gruppo (3)"}));
        QCOMPARE(rowNames(*panel).size(), 3);
    }

    void deviceMenuActions() {
        QVERIFY(logIn());
        QCOMPARE(outcome(book().add("111111111")), QString());
        // What matters is that some credential is stored, because the menu entry for forgetting it
        // depends on that.
        QCOMPARE(outcome(book().saveCredential("111111111", StoredCredential{"c2FsZQ==", "a2V5"})),
                 QString());
        QCOMPARE(outcome(book().rename("111111111", "Cassa")), QString());
        // A host reached through a session is online: it is listed first.
        const QString hostId = contactedHost(QStringLiteral("menu-host"));
        QVERIFY(!hostId.isEmpty());
        // The server records the contact on its storage thread: reload until it shows.
        QTRY_VERIFY_WITH_TIMEOUT(outcome(book().refresh()).isEmpty() && book().byId(hostId) &&
                                     book().byId(hostId)->online,
                                 waitMs);
        // The other device is offline, so being online is enough to put the host first, whatever
        // its name.
        QCOMPARE(panel->model()->device(0).id, hostId);
        QVERIFY(panel->model()->device(0).online);

        QMenu* menu = openMenu("111111111");
        QVERIFY(menu);
        QCOMPARE(actionTexts(menu),
                 QStringList({"Connetti", "Storico sessioni", "Rinomina", "Sposta nel gruppo…",
                              "Dimentica password", "Rimuovi dalla rubrica"}));
        choose(menu, "Dimentica password");
        QTRY_VERIFY_WITH_TIMEOUT(!book().byId("111111111")->credential, waitMs);
        // Checks the model as well as the book: the row must drop its credential mark without a
        // reload asked for by the test.
        QVERIFY(!panel->model()->index(rowOf("111111111")).data(DeviceListModel::CredentialRole).toBool());
        menu = openMenu("111111111");
        // The same menu without its password entry; the other entries keep their order.
        QCOMPARE(actionTexts(menu), QStringList({"Connetti", "Storico sessioni", "Rinomina",
                                                 "Sposta nel gruppo…", "Rimuovi dalla rubrica"}));
        choose(menu, "Connetti");
        QCOMPARE(connected, QStringList({"111111111"}));

        // Moving with no group at all asks for one first.
        choose(openMenu("111111111"), "Sposta nel gruppo…");
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(), QStringLiteral("Crea prima un gruppo"), waitMs);

        QCOMPARE(outcome(book().createGroup("Negozi")), QString());
        const qint64 group = book().groups()[0].id;
        choose(openMenu("111111111"), "Sposta nel gruppo…");
        auto* move = shownWindow<QDialog>("Sposta nel gruppo");
        QVERIFY(move);
        QStringList options;
        for (auto* option : move->findChildren<QRadioButton*>())
            options.append(option->text() + (option->isChecked() ? "*" : ""));
        // The groups come first and "no group" last, and the option that is checked shows where
        // the device is now.
        QCOMPARE(options, QStringList({"Negozi", "Nessun gruppo*"}));
        // Choosing an option applies it at once; there is no confirm button to press.
        QTest::mouseClick(childWithText<QRadioButton>(move, "Negozi"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(book().byId("111111111")->groupId, std::optional<qint64>(group), waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(panel->model()
                                     ->index(rowOf("111111111"))
                                     .data(DeviceListModel::SubtitleRole)
                                     .toString()
                                     .contains(" · Negozi"),
                                 waitMs);
        // Opened a second time to see that the new group is preselected, then used to take the
        // device out of it again.
        choose(openMenu("111111111"), "Sposta nel gruppo…");
        move = shownWindow<QDialog>("Sposta nel gruppo");
        QVERIFY(childWithText<QRadioButton>(move, "Negozi")->isChecked());
        QTest::mouseClick(childWithText<QRadioButton>(move, "Nessun gruppo"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(book().byId("111111111")->groupId, std::nullopt, waitMs);

        // Renaming starts from the alias.
        choose(openMenu("111111111"), "Rinomina");
        auto* prompt = shownWindow<QDialog>("Rinomina");
        QVERIFY(prompt);
        QCOMPARE(prompt->findChild<QLineEdit*>()->text(), QStringLiteral("Cassa"));
        // answerPrompt() finds the prompt that is already open and replaces the alias in it.
        QVERIFY(answerPrompt("Rinomina", "Cassa 2", "Salva"));
        QTRY_COMPARE_WITH_TIMEOUT(book().byId("111111111")->displayName(), QStringLiteral("Cassa 2"), waitMs);

        // Removing asks first.
        choose(openMenu("111111111"), "Rimuovi dalla rubrica");
        // The title carries the alias just given, so this also shows that the question uses the
        // current name.
        auto* question = shownWindow<QDialog>("Rimuovere Cassa 2?");
        QVERIFY(question);
        QTest::mouseClick(childWithText<QPushButton>(question, "Rimuovi"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rowOf("111111111"), -1, waitMs);
        QVERIFY(!book().byId("111111111"));
    }

    void aRefusedChangeShowsTheServersText() {
        QVERIFY(logIn());
        QCOMPARE(outcome(book().add("111111111")), QString());
        // Removed behind the panel's back: the panel still lists it until the next reload.
        QCOMPARE(outcome(services->signaling().request("book.remove", {{"deviceId", "111111111"}})),
                 QString());
        // The device is already gone, so a second removal is refused. The text is taken from the
        // server and not written out here, so the test does not depend on its wording.
        const QString refusal =
            outcome(services->signaling().request("book.remove", {{"deviceId", "111111111"}}));
        QVERIFY(!refusal.isEmpty());
        QVERIFY(rowOf("111111111") >= 0);
        choose(openMenu("111111111"), "Rimuovi dalla rubrica");
        // With no alias, the title of the question shows the formatted ID.
        QTest::mouseClick(
            childWithText<QPushButton>(shownWindow<QDialog>("Rimuovere 111 111 111?"), "Rimuovi"),
            Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(), refusal, waitMs);
        QVERIFY(rowOf("111111111") >= 0); // the list stays as it was
    }

    void historyDialog() {
        QVERIFY(logIn());
        const QString technicianId = *services->signaling().id();
        // Two hosts: the first admits by password and the session ends, the second one keeps running.
        QList<std::shared_ptr<Signaling>> hosts;
        // Declared after hosts and so destroyed before it, as the listeners need. The local hosts
        // is separate from the member of the same name.
        std::vector<Subscription> listeners;
        for (int i = 0; i < 2; ++i) {
            freshProfile(QStringLiteral("history-host-%1").arg(i));
            auto host = std::make_shared<Signaling>();
            host->start();
            QVERIFY(QTest::qWaitFor([&] { return host->id().has_value(); }, waitMs));
            // The lambda holds a plain pointer. A shared one would be stored inside the host's own
            // listener and keep the host alive.
            listeners.push_back(
                host->messages.listen([host = host.get(), technicianId, i](const QJsonObject& m) {
                    if (m.value("type") == "request" && m.value("from") == technicianId) {
                        QJsonObject accept{{"type", "accept"}, {"to", technicianId}};
                        // Only the first host reports admission by password; that session is
                        // checked for it near the end of the test.
                        if (i == 0)
                            accept.insert("via", "password");
                        host->send(accept);
                    }
                }));
            hosts.append(host);
        }
        int accepted = 0;
        Subscription technician = services->signaling().messages.listen([&](const QJsonObject& m) {
            if (m.value("type") == "accept")
                ++accepted;
        });
        services->signaling().send({{"type", "connect"}, {"to", *hosts[0]->id()}});
        // The accept must be here before the hangup, for the reason given in contactedHost().
        QTRY_COMPARE_WITH_TIMEOUT(accepted, 1, waitMs);
        services->signaling().send({{"type", "hangup"}, {"to", *hosts[0]->id()}});
        // This session is not hung up, so the history must show it as running.
        services->signaling().send({{"type", "connect"}, {"to", *hosts[1]->id()}});
        QTRY_COMPARE_WITH_TIMEOUT(accepted, 2, waitMs);
        // Brings both hosts into the book, so that they can be renamed and the history shows their
        // aliases.
        QCOMPARE(outcome(book().refresh()), QString());
        QCOMPARE(outcome(book().rename(*hosts[0]->id(), "Cassa")), QString());
        QCOMPARE(outcome(book().rename(*hosts[1]->id(), "Ufficio")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(outcome(book().sessions(*hosts[0]->id())).isEmpty(), waitMs);

        // All devices, from the header: this month is selected and loads at once.
        QTest::mouseClick(childWithText<QToolButton>(panel.get(), "Ore di assistenza"), Qt::LeftButton);
        auto* dialog = shownWindow<HistoryDialog>("Ore di assistenza");
        QVERIFY(dialog);
        QCOMPARE(dialog->period(), Period::thisMonth);
        QVERIFY(childWithText<QPushButton>(dialog, "Questo mese")->isChecked());
        // The records are an optional: no value means not loaded yet, which differs from an empty
        // list.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->records().has_value() && dialog->records()->size() == 2, waitMs);
        expectAccessible(dialog);
        // The dialog's own frame: no window-manager title bar, its title once, a close button.
        QVERIFY(dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(dialog->header()->closeButton());
        QVERIFY(childWithText<QLabel>(dialog, "2 sessioni"));
        QVERIFY(childWithText<QLabel>(dialog, formatHours(totalDuration(*dialog->records())))->isVisible());
        QStringList rows;
        for (int row = 0; row < dialog->list()->model()->rowCount(); ++row)
            rows.append(dialog->list()->model()->index(row, 0).data(HistoryModel::TitleRole).toString());
        const QString today = dateText(QDateTime::currentDateTime());
        // A heading, two totals, an empty row, a second heading and two sessions. The headings are
        // therefore at 0 and 4, and the sessions at 5 and 6.
        QCOMPARE(rows.size(), 7);
        QCOMPARE(rows[0], QStringLiteral("Totale per dispositivo"));
        QCOMPARE(rows[4], QStringLiteral("Sessioni"));
        QVERIFY(rows.contains("Cassa · " + today) && rows.contains("Ufficio · " + today));
        bool running = false;
        // Either session row may be the running one, so the test does not depend on their order.
        for (int row = 5; row < 7; ++row)
            running |= dialog->list()
                           ->model()
                           ->index(row, 0)
                           .data(HistoryModel::SubtitleRole)
                           .toString()
                           .contains("– in corso · con consenso");
        QVERIFY(running);

        auto* copy = childWithText<QPushButton>(dialog, "Copia CSV");
        QVERIFY(copy->isVisible());
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), csvText(*dialog->records(), book().devices()));
        // A literal check beside the comparison with csvText(), which alone would pass whatever
        // the format is: the alias is quoted and a semicolon separates it from the ID.
        QVERIFY(QGuiApplication::clipboard()->text().contains("\"Cassa\";" + *hosts[0]->id()));
        QCOMPARE(shownMessage(), QStringLiteral("Storico copiato: incollalo in Excel o nel CRM"));
        // Where the user is looking: on the dialog, not on the main window behind it.
        QCOMPARE(shownMessageWindow(), static_cast<QWidget*>(dialog));

        // Last month holds nothing. Chosen as a screen reader does, with the segment's toggle.
        QVERIFY(toggleAccessibly(childWithText<QPushButton>(dialog, "Mese scorso")));
        QCOMPARE(dialog->period(), Period::lastMonth);
        // The next line relies on the two old records being dropped when the period changes. If
        // they stayed until the reply, this wait would end at once with them.
        QTRY_VERIFY2_WITH_TIMEOUT(dialog->records().has_value(), qPrintable(dialog->error().value_or("")),
                                  waitMs);
        QVERIFY(dialog->records()->isEmpty());
        QVERIFY(childWithText<QLabel>(dialog, "0 sessioni")->isVisible());
        QVERIFY(childWithText<QLabel>(dialog, "0 s")->isVisible());
        QVERIFY(childWithText<QLabel>(dialog, "Nessuna sessione in questo periodo.")->isVisible());
        QVERIFY(!copy->isVisible());
        // Closing may delete the dialog or just hide it. The pointer becomes null in the first
        // case, so the wait below can accept both.
        QPointer<HistoryDialog> closing = dialog;
        QTest::mouseClick(childWithText<QPushButton>(dialog, "Chiudi"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!closing || !closing->isVisible(), waitMs);

        // One device, from its menu: dates alone and no per-device section. Row and menu are
        // used as assistive technology uses them: the row's "ShowMenu" action, then the entry's
        // "Press" in the menu, which is in the application's accessibility tree while open.
        QAccessibleInterface* row = findAccessible(QAccessible::queryAccessibleInterface(panel->list()),
                                                   QStringLiteral("Cassa"), QAccessible::ListItem);
        QVERIFY(row);
        QVERIFY(row->text(QAccessible::Description).startsWith(formatId(*hosts[0]->id())));
        QVERIFY(row->actionInterface());
        row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // The row's press action does what a click on it does: it connects to the device.
        QCOMPARE(connected.last(), *hosts[0]->id());
        // Looks once, without waiting, so the same lambda can confirm both that the menu has
        // opened and that it has closed.
        const auto menuOpen = [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<QMenu*>(w) && w->isVisible() && w->objectName() == u"deviceMenu")
                    return true;
            return false;
        };
        row->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
        QTRY_VERIFY(menuOpen());
        QAccessibleInterface* history =
            findAccessible(QAccessible::queryAccessibleInterface(qApp), QStringLiteral("Storico sessioni"),
                           QAccessible::MenuItem);
        QVERIFY2(history, "the device's menu is not in the accessibility tree");
        history->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(!menuOpen());
        dialog = shownWindow<HistoryDialog>("Storico · Cassa");
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->records().has_value(), waitMs);
        // Of the two sessions, only the one with this host, which was admitted by password.
        QCOMPARE(dialog->records()->size(), 1);
        QVERIFY(dialog->records()->first().viaPassword);
        // One record and one row: for a single device there are no headings or totals.
        QCOMPARE(dialog->list()->model()->rowCount(), 1);
        QCOMPARE(dialog->list()->model()->index(0, 0).data(HistoryModel::TitleRole).toString(), today);
        QVERIFY(childWithText<QLabel>(dialog, "1 sessione"));

        // Without the server the load fails with its text in place of the list.
        server->kill();
        // Waits until the client has noticed the loss, which it shows by no longer having an ID;
        // the next load then starts without a connection.
        QTRY_VERIFY_WITH_TIMEOUT(!services->signaling().id().has_value(), waitMs);
        // Choosing another period is what starts a new load.
        QTest::mouseClick(childWithText<QPushButton>(dialog, "Tutto"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->error().has_value(), waitMs);
        QCOMPARE(*dialog->error(), QStringLiteral("Server non raggiungibile"));
        QVERIFY(childWithText<QLabel>(dialog, "Server non raggiungibile")->isVisible());
        QVERIFY(!childWithText<QPushButton>(dialog, "Copia CSV")->isVisible());
        // The label still exists with its old text, which is why it can be found; it must be
        // hidden so that an old count does not stand beside the error.
        QVERIFY(!childWithText<QLabel>(dialog, "1 sessione")->isVisible());
    }
};

// Each of the two test files has its own main(), so they are built as separate programs.
QTEST_MAIN(TestDevicesPanel)
#include "test_devices_panel.moc"
