// The home page against the real server: its own ID, the connect checks, the account button with
// the login dialog, the layouts, the keyboard.
#include "ui_fixture.h"

#include "host_fixture.h"

#include "core/method_channel.h"
#include "hosting/host_service.h"
#include "main.h"
#include "services.h"
#include "signaling/signaling.h"
#include "ui/common/dialogs.h"
#include "ui/common/theme.h"
#include "ui/home/home_cards.h"
#include "ui/home/home_page.h"
#include "ui/home/login_dialog.h"
#include "ui/home/settings_dialog.h"
#include "ui/hosting/consent_dialog.h"

#include "support/accessibility.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QAccessible>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QToolButton>

using namespace corvane;
using namespace corvane::test;

class TestHomePage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        theme::buildTheme(*qApp);
        m_server = std::make_unique<ServerProcess>();
        QVERIFY(m_server->start());
        m_server->exportToEnvironment();
        freshProfile(QStringLiteral("home"));
        m_window.resize(1100, 720);
        m_app = new CorvaneApp(std::make_unique<Services>(&m_messenger), &m_window);
        m_window.setCentralWidget(m_app);
        m_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&m_window));
        m_home = qobject_cast<HomePage*>(m_app->homePage());
        QVERIFY(m_home);
        QCOMPARE(m_app->stack()->currentWidget(), m_home);
    }

    // Ready to type a remote ID: the first focus is on "ID remoto", not on the header's "Accedi".
    void firstFocusIsTheRemoteId() {
        m_window.activateWindow();
        QTRY_VERIFY(m_window.isActiveWindow());
        QTRY_COMPARE(QApplication::focusWidget(), m_home->connectCard()->field());
    }

    // The first frame comes before registration: the card says so and connecting is refused.
    void beforeRegistration() {
        ThisDeviceCard* card = m_home->deviceCard();
        QVERIFY(card->connectingLabel()->isVisible());
        QVERIFY(!card->idLabel()->isVisible());
        QCOMPARE(card->connectingLabel()->text(), QStringLiteral("Connessione…"));
        QCOMPARE(card->statusLabel()->text(), QStringLiteral("Connessione al server in corso…"));
        QVERIFY(!card->copyButton()->isVisible());
        QCOMPARE(card->accessChip()->text(), QStringLiteral("Accesso non presidiato non attivo"));
        m_home->connect(QStringLiteral("123456789"));
        QCOMPARE(shownMessage(), QStringLiteral("Server non raggiungibile"));
        QVERIFY(!services().host().viewing());
    }

    void ownIdAppearsFormatted() {
        services().start();
        QTRY_VERIFY_WITH_TIMEOUT(services().signaling().id().has_value(), 20000);
        const QString id = *services().signaling().id();
        QCOMPARE(id.size(), 9);
        ThisDeviceCard* card = m_home->deviceCard();
        QCOMPARE(card->idLabel()->text(),
                 QStringLiteral("%1 %2 %3").arg(id.left(3), id.mid(3, 3), id.right(3)));
        QVERIFY(card->idLabel()->isVisible());
        QVERIFY(!card->connectingLabel()->isVisible());
        QCOMPARE(card->statusLabel()->text(),
                 QStringLiteral("Comunica questo ID al tecnico per ricevere assistenza."));
        QVERIFY(card->copyButton()->isVisible());
        QCOMPARE(card->copyButton()->accessibleName(), QStringLiteral("Copia"));

        card->copyButton()->click();
        QCOMPARE(QApplication::clipboard()->text(), id);
        QCOMPARE(shownMessage(), QStringLiteral("ID copiato"));
    }

    // A second window of the same installation is refused by the server: its card shows why.
    void noticeReplacesTheStatusLine() {
        QVERIFY(services().signaling().id().has_value());
        Services second(&m_secondMessenger);
        HomePage page(second);
        second.start();
        QTRY_VERIFY_WITH_TIMEOUT(second.signaling().notice().has_value(), 20000);
        QCOMPARE(page.deviceCard()->statusLabel()->text(), *second.signaling().notice());
        QVERIFY(page.deviceCard()->idLabel()->isHidden());
        QVERIFY(!page.deviceCard()->connectingLabel()->isHidden());
    }

    void connectChecks() {
        const QString own = *services().signaling().id();
        m_home->connect(own);
        QCOMPARE(shownMessage(), QStringLiteral("Non puoi collegarti a questo stesso dispositivo"));
        QCOMPARE(m_app->stack()->currentWidget(), m_home);
        QVERIFY(!services().host().viewing());
    }

    void connectCardSubmits_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("connectsTo"); // empty: refused with the snack bar
        QTest::newRow("groups of three") << "123 456 789"
                                         << "123456789";
        QTest::newRow("dashes") << "123-456-789"
                                << "123456789";
        QTest::newRow("eight digits") << "12345678"
                                      << "";
        QTest::newRow("ten digits") << "1234567890"
                                    << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void connectCardSubmits() {
        QFETCH(QString, typed);
        QFETCH(QString, connectsTo);
        QStringList calls;
        ConnectCard card([&](const QString& id) { calls << id; }, m_home);
        showMessage(&m_window, QStringLiteral("prima"));
        card.field()->setText(typed);
        card.connectButton()->click();
        if (connectsTo.isEmpty()) {
            QVERIFY(calls.isEmpty());
            QCOMPARE(shownMessage(), QStringLiteral("Inserisci un ID di 9 cifre"));
        } else {
            QCOMPARE(calls, QStringList{connectsTo});
        }
        // The field keeps what was typed, and an incomplete ID is marked on the field itself.
        QCOMPARE(card.field()->text(), typed);
        QCOMPARE(card.hasProblem(), connectsTo.isEmpty());
        QCOMPARE(card.problemLabel()->isVisibleTo(&card), connectsTo.isEmpty());
        if (connectsTo.isEmpty()) {
            QCOMPARE(card.problemLabel()->text(), QStringLiteral("Inserisci un ID di 9 cifre"));
            // The next keystroke takes the mark away.
            QTest::keyClick(card.field(), Qt::Key_1);
            QVERIFY(!card.hasProblem());
            QVERIFY(!card.problemLabel()->isVisibleTo(&card));
        }
    }

    // Typed digits are grouped as the ID card groups them; other text stays as typed.
    void typedIdIsGrouped_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nine digits") << "312894070"
                                     << "312 894 070";
        QTest::newRow("four digits") << "3128"
                                     << "312 8";
        QTest::newRow("typed spaces") << "312 894"
                                      << "312 894";
        QTest::newRow("dashes stay") << "312-894-070"
                                     << "312-894-070";
    }
    void typedIdIsGrouped() {
        QFETCH(QString, keys);
        QFETCH(QString, shown);
        QStringList calls;
        ConnectCard card([&](const QString& id) { calls << id; }, m_home);
        QTest::keyClicks(card.field(), keys);
        QCOMPARE(card.field()->text(), shown);
        // Typing goes on at the end, and a backspace takes the last digit, not a space.
        QCOMPARE(card.field()->cursorPosition(), shown.size());
        if (shown == u"312 8") {
            QTest::keyClick(card.field(), Qt::Key_Backspace);
            QCOMPARE(card.field()->text(), QStringLiteral("312"));
        }
    }

    // The whole page works from the keyboard: Enter in the ID field connects; Tab goes on to the button.
    void keyboard() {
        QLineEdit* field = m_home->connectCard()->field();
        QCOMPARE(field->accessibleName(), QStringLiteral("ID remoto"));
        field->setFocus();
        field->clear();
        QTest::keyClicks(field, *services().signaling().id());
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(shownMessage(), QStringLiteral("Non puoi collegarti a questo stesso dispositivo"));
        QTest::keyClick(field, Qt::Key_Tab);
        QCOMPARE(m_window.focusWidget(), m_home->connectCard()->connectButton());
    }

    // Tab visits the page as it reads: the header, the ID card, the connect card, the devices.
    void tabFollowsTheReadingOrder_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("narrow") << 420;
        QTest::newRow("default") << 1100;
        QTest::newRow("wide") << 1500;
    }
    void tabFollowsTheReadingOrder() {
        QFETCH(int, width);
        m_window.resize(width, 720);
        QTRY_COMPARE(m_home->width(), width);
        const QList<QWidget*> chain = tabChain(&m_window);
        QCOMPARE(namesOf(chain),
                 (QStringList{"Accedi", "Impostazioni", "Copia", "Accesso non presidiato non attivo",
                              "ID remoto", "Connetti", "Accedi o registrati"}));
        if (!m_home->wideLayout())
            QVERIFY2(readingOrderProblem(chain).isEmpty(), qPrintable(readingOrderProblem(chain)));
        m_window.resize(1100, 720);
    }

    // Every control of the page has a name and an action that does something, at each width.
    void pageIsAccessibleAtEveryWidth_data() { tabFollowsTheReadingOrder_data(); }
    void pageIsAccessibleAtEveryWidth() {
        QFETCH(int, width);
        m_window.resize(width, 720);
        QTRY_COMPARE(m_home->width(), width);
        const QStringList defects = accessibilityDefects(&m_window);
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
        m_window.resize(1100, 720);
    }

    void layoutFollowsTheBodyWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("wide");
        QTest::newRow("860") << 860 << true;
        QTest::newRow("859") << 859 << false;
        QTest::newRow("1100") << 1100 << true;
        QTest::newRow("420") << 420 << false;
    }
    void layoutFollowsTheBodyWidth() {
        QFETCH(int, width);
        QFETCH(bool, wide);
        m_window.resize(width, 720);
        QTRY_COMPARE(m_home->width(), width);
        QCOMPARE(m_home->bodyWidth(), width);
        QCOMPARE(m_home->wideLayout(), wide);
        QWidget* devices = m_home->devicesPanel();
        QTRY_VERIFY(devices->isVisible());
        QVERIFY(m_home->deviceCard()->isVisible());
        if (wide) {
            // Side by side: the column is 360 wide, the devices panel to its right.
            QCOMPARE(m_home->deviceCard()->width(), 360);
            QVERIFY(devices->mapTo(m_home, QPoint()).x() >= 24 + 360 + 24);
        } else {
            // One column: the devices panel below the cards.
            QVERIFY(devices->mapTo(m_home, QPoint()).y() >
                    m_home->connectCard()->mapTo(m_home, QPoint()).y());
        }
        // The ID, which came after the first frame, keeps its size when the layout changes.
        QLabel* id = m_home->deviceCard()->idLabel();
        QCOMPARE(QFontInfo(id->font()).pixelSize(), 32);
        QVERIFY2(id->height() >= 36, qPrintable(QString::number(id->height())));
        m_window.resize(1100, 720);
    }

    // Registration mode: a mismatch is caught here; then the account is created for real.
    void registerThroughTheDialog() {
        AccountButton* account = m_home->accountButton();
        QVERIFY(account->loginButton()->isVisible());
        QCOMPARE(account->loginButton()->text(), QStringLiteral("Accedi"));
        account->loginButton()->click();
        QPointer<LoginDialog> dialog = visibleTopLevel<LoginDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Account Corvane"));
        QCOMPARE(dialog->focusWidget(), dialog->emailField());
        expectDialogFrame(dialog, true);
        QStringList defects = accessibilityDefects(dialog);
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
        QCOMPARE(dialog->mainButton()->text(), QStringLiteral("Accedi"));
        QVERIFY(!dialog->repeatField()->isVisible());
        QVERIFY(!dialog->hintLabel()->isVisible());

        dialog->emailField()->setText(QStringLiteral("  Anna.Rossi@example.com "));
        dialog->passwordField()->setText(QStringLiteral("una password"));
        dialog->registerSegment()->click();
        QVERIFY(dialog->registerMode());
        QVERIFY(dialog->repeatField()->isVisible());
        QVERIFY(dialog->hintLabel()->isVisible());
        QCOMPARE(dialog->hintLabel()->text(), QStringLiteral("Almeno 8 caratteri"));
        QCOMPARE(dialog->mainButton()->text(), QStringLiteral("Crea account"));
        // Typed values survive the switch.
        QCOMPARE(dialog->passwordField()->text(), QStringLiteral("una password"));

        defects = accessibilityDefects(dialog);
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
        QVERIFY2(readingOrderProblem(tabChain(dialog)).isEmpty(),
                 qPrintable(readingOrderProblem(tabChain(dialog))));
        dialog->repeatField()->setText(QStringLiteral("un'altra"));
        QTest::keyClick(dialog->repeatField(), Qt::Key_Return);
        QCOMPARE(dialog->errorText(), QStringLiteral("Le password non coincidono"));
        QVERIFY(!dialog->working());

        // Enter in the password field does nothing in registration mode.
        QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
        QVERIFY(!dialog->working());

        dialog->repeatField()->setText(QStringLiteral("una password"));
        dialog->mainButton()->click();
        QVERIFY(dialog->working());
        QVERIFY(!dialog->mainButton()->isEnabled());
        QVERIFY(!dialog->cancelButton()->isEnabled());
        QVERIFY(dialog->mainButton()->text().isEmpty()); // the progress ring instead of the label
        QTRY_VERIFY_WITH_TIMEOUT(!dialog, 20000);

        // The e-mail was sent without its spaces; the header shows the avatar.
        QCOMPARE(services().signaling().email(),
                 std::optional<QString>(QStringLiteral("anna.rossi@example.com")));
        QVERIFY(account->avatarButton()->isVisible());
        QCOMPARE(account->avatarButton()->toolTip(), QStringLiteral("anna.rossi@example.com"));
        QCOMPARE(account->menu()->actions().first()->text(), QStringLiteral("anna.rossi@example.com"));
        QVERIFY(!account->menu()->actions().first()->isEnabled());
        QCOMPARE(account->menu()->actions().last()->text(), QStringLiteral("Esci"));

        // The menu as assistive technology reaches it: the avatar's press opens it, the open
        // menu is a child of the application, and its "Esci" entry's press logs out and closes it.
        QVERIFY(!account->menu()->isVisible());
        QVERIFY(pressAccessibly(account->avatarButton()));
        QTRY_VERIFY(account->menu()->isVisible());
        QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
        QAccessibleInterface* logout =
            findAccessible(application, QStringLiteral("Esci"), QAccessible::MenuItem);
        QVERIFY2(logout, "the open menu is not in the accessibility tree");
        QVERIFY(logout->actionInterface());
        logout->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(!services().signaling().email().has_value());
        QVERIFY(!account->menu()->isVisible());
        QVERIFY(!findAccessible(application, QStringLiteral("Esci"), QAccessible::MenuItem));
        QVERIFY(account->loginButton()->isVisible());
    }

    // Login mode: the server's refusal under the fields; the other segment clears it.
    void loginErrorsFromTheServer() {
        m_home->login();
        QPointer<LoginDialog> dialog = visibleTopLevel<LoginDialog>();
        QVERIFY(dialog);
        dialog->emailField()->setText(QStringLiteral("anna.rossi@example.com"));
        // Without its space the password is wrong: it is sent exactly as typed.
        dialog->passwordField()->setText(QStringLiteral("unapassword"));
        QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->working(), 20000);
        QVERIFY(!dialog->errorText().isEmpty());
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->passwordField()->text(), QStringLiteral("unapassword"));
        // The segments switch by their toggle action too, as a screen reader switches them.
        QVERIFY(toggleAccessibly(dialog->registerSegment()));
        QVERIFY(dialog->registerMode());
        QVERIFY(dialog->errorText().isEmpty());
        QVERIFY(toggleAccessibly(dialog->loginSegment()));
        QVERIFY(!dialog->registerMode());

        // The password is sent as typed, its space included.
        dialog->passwordField()->setText(QStringLiteral("una password"));
        dialog->mainButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!dialog, 20000);
        QCOMPARE(services().signaling().email(),
                 std::optional<QString>(QStringLiteral("anna.rossi@example.com")));
        QCOMPARE(m_home->accountButton()->avatarButton()->accessibleName(),
                 QStringLiteral("anna.rossi@example.com"));
        // Signed in, the header shows a round avatar, not a bar across the header.
        QTRY_VERIFY(m_home->accountButton()->avatarButton()->isVisible());
        QTRY_VERIFY2(m_home->accountButton()->width() <=
                         m_home->accountButton()->avatarButton()->sizeHint().width(),
                     qPrintable(QString::number(m_home->accountButton()->width())));
    }

    void loginDialogClosesOnAClickOutside() {
        QFuture<void> closed = showLoginDialog(m_home, services().signaling());
        QVERIFY(visibleTopLevel<LoginDialog>());
        QTest::mouseClick(m_home, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(settle(closed));
    }

    // The header's controls carry their names for assistive technology.
    void headerIsAccessible() {
        auto* gear = m_home->findChild<QToolButton*>(QStringLiteral("settingsButton"));
        QVERIFY(gear);
        QCOMPARE(gear->toolTip(), QStringLiteral("Impostazioni"));
        QCOMPARE(gear->accessibleName(), QStringLiteral("Impostazioni"));
        gear->click();
        auto* settings = visibleTopLevel<BasicDialog>();
        QVERIFY(settings);
        QCOMPARE(settings->windowTitle(), QStringLiteral("Impostazioni"));
        expectDialogFrame(settings, true);
        // Let the start-at-login section finish asking before the dialog goes.
        auto* autostart = settings->findChild<AutostartSection*>();
        QVERIFY(autostart);
        QTRY_VERIFY(autostart->isEnabled().has_value());
        const QStringList defects = accessibilityDefects(settings);
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
        QVERIFY2(readingOrderProblem(tabChain(settings)).isEmpty(),
                 qPrintable(readingOrderProblem(tabChain(settings))));
        // Its own close button closes it, as Escape does.
        QPointer<BasicDialog> guard(settings);
        QVERIFY(settings->header()->closeButton());
        settings->header()->closeButton()->click();
        QTRY_VERIFY(!guard);
    }

    // Without a display to capture, an accepted session fails at once and ends: why it failed
    // stays on screen for the snack bar's whole time before the end is announced.
    void captureFailureStaysReadable() {
        const QByteArray display = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        const auto restore = qScopeGuard([&display] {
            if (!display.isEmpty())
                qputenv("DISPLAY", display);
        });
        QTRY_VERIFY_WITH_TIMEOUT(services().signaling().id().has_value(), 20000);
        Peer technician(QStringLiteral("technician"));
        QVERIFY(technician.waitRegistered());
        technician.send(QStringLiteral("connect"), *services().signaling().id());
        QTRY_VERIFY_WITH_TIMEOUT(visibleTopLevel<ConsentDialog>(), 10000);
        ConsentDialog* consent = visibleTopLevel<ConsentDialog>();
        // The consent dialog shares the frame but has no close button: only its answers end it.
        expectDialogFrame(consent, false);
        const QStringList defects = accessibilityDefects(consent);
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
        consent->acceptButton()->click();
        QVERIFY(technician.waitFor(QStringLiteral("accept")));
        QTRY_VERIFY_WITH_TIMEOUT(
            shownMessage().startsWith(QStringLiteral("Impossibile condividere lo schermo: ")), 10000);
        const QString failure = shownMessage();
        QElapsedTimer shown;
        shown.start();
        QTRY_VERIFY_WITH_TIMEOUT(!services().host().session(), 10000);
        while (shown.elapsed() < snackBarDurationMs - 500) {
            QCOMPARE(shownMessage(), failure);
            QTest::qWait(100);
        }
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(), QStringLiteral("Sessione di assistenza terminata"), 3000);
    }

    void cleanupTestCase() { delete m_window.takeCentralWidget(); }

private:
    Services& services() { return m_app->services(); }

    // The application's own dialog frame: no window-manager decoration (so no minimise or
    // maximise, no second title), the title once, in the dialog's header.
    static void expectDialogFrame(QDialog* dialog, bool closable) {
        QVERIFY(dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
        auto* header = dialog->findChild<DialogHeader*>();
        QVERIFY(header);
        QCOMPARE(header->titleLabel()->font().bold(), true);
        QCOMPARE(header->closeButton() != nullptr, closable);
    }

    std::unique_ptr<ServerProcess> m_server;
    MethodMessenger m_messenger;
    MethodMessenger m_secondMessenger; // lives on: calls the second page queued may still arrive
    QMainWindow m_window;
    CorvaneApp* m_app = nullptr;
    HomePage* m_home = nullptr;
};

QTEST_MAIN(TestHomePage)
#include "test_home_page.moc"
