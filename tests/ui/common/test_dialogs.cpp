// The common dialogs and the snack bar, the consent dialog, and the settings dialogs with the real
// unattended-access store and the program's real start-at-login handler.
#include "core/channel_names.h"
#include "ui_fixture.h"

#include "core/crypto_utils.h"
#include "core/method_channel.h"
#include "hosting/host_service.h"
#include "hosting/unattended.h"
#include "native/system_integration.h"
#include "ui/common/dialogs.h"
#include "ui/common/platform_texts.h"
#include "ui/common/theme.h"
#include "ui/home/settings_dialog.h"
#include "ui/hosting/consent_dialog.h"

#include "support/accessibility.h"
#include "support/futures.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

using namespace corvane;
using namespace corvane::test;

namespace {

// A press on the window below a dialog, as the user's click outside it.
void clickOutside(QWidget* window) {
    // The point is in the coordinates of the widget passed in, 10 pixels in from its top left
    // corner, so it stays well inside the 900 by 700 window these tests use.
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(10, 10));
}

} // namespace

// Qt Test runs the private slots in order: initTestCase once, then each test, with cleanup after
// every data row. A slot ending in _data fills the rows for the test of the same name. All tests
// share one main window, so a dialog or card left behind by one could be found by the next.
class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    // A failed check here makes Qt Test skip all the tests, which suits them: the visibility and
    // geometry checks mean nothing until the window is really on screen.
    void initTestCase() {
        theme::buildTheme(*qApp);
        // The card test depends on this size: a card 340 wide leaves 544 pixels free on its left,
        // one 700 wide only 184.
        m_window.resize(900, 700);
        m_window.setCentralWidget(new QWidget);
        m_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&m_window));
    }

    // QVERIFY and QCOMPARE return from the test at once when they fail, so a dialog can still be
    // open at that point. Removing it here keeps the next row's visibleTopLevel from finding the
    // wrong one.
    void cleanup() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(w))
                delete w;
    }

    // Icons are drawn when asked for, at the asked size and pixel ratio, in their colour; a
    // disabled one is greyed by the style.
    void iconsAreDrawnAtTheAskedSizeInTheirColour_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("16 px") << 16 << 1.0 << true;
        QTest::newRow("24 px at ratio 2") << 24 << 2.0 << true;
        QTest::newRow("odd size 37 px") << 37 << 1.0 << true;
        QTest::newRow("disabled") << 24 << 1.0 << false;
    }
    // Size is in device independent pixels and ratio multiplies it: 24 at ratio 2 has to give a
    // pixmap of 48 by 48 real pixels that still reports 24 by 24.
    void iconsAreDrawnAtTheAskedSizeInTheirColour() {
        QFETCH(int, size);
        QFETCH(qreal, ratio);
        QFETCH(bool, enabled);
        const QColor red(0xE0, 0x10, 0x10);
        const QIcon icon = theme::icon(QStringLiteral("settings"), red);
        const QPixmap pixmap =
            icon.pixmap(QSize(size, size), ratio, enabled ? QIcon::Normal : QIcon::Disabled);
        QCOMPARE(pixmap.deviceIndependentSize().toSize(), QSize(size, size));
        QCOMPARE(pixmap.size(), QSize(size, size) * ratio);
        // This format is not premultiplied by alpha, so the channels read below are the plain
        // colour.
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        int opaque = 0, tinted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Half-transparent pixels on smoothed edges are left out; only those with alpha
                // 250 or more are judged by colour.
                if (c.alpha() < 250)
                    continue;
                ++opaque;
                // The bool adds 0 or 1. The red asked for is 224, 16, 16 and passes; a grey has
                // three equal channels and cannot be above 200 in one and below 40 in another.
                tinted += c.red() > 200 && c.green() < 40 && c.blue() < 40;
            }
        // Without this an empty pixmap would pass the colour checks, as 0 equals 0. It asks for
        // more solid pixels than one row holds, at least 17 for the 16 px icon.
        QVERIFY2(opaque > image.width(), "the icon is drawn");
        if (enabled)
            QCOMPARE(tinted, opaque);
        else
            QCOMPARE(tinted, 0);
        // The same size again is the same drawing.
        QCOMPARE(icon.pixmap(QSize(size, size), ratio, enabled ? QIcon::Normal : QIcon::Disabled).toImage(),
                 pixmap.toImage());
    }

    void snackBarShowsOneMessageAndOutlivesItsPage() {
        // The page is only a child inside the window, so deleting it below would take the message
        // along if the bar belonged to the page.
        auto* page = new QWidget(m_window.centralWidget());
        showMessage(page, QStringLiteral("Primo"));
        QCOMPARE(shownMessage(), QStringLiteral("Primo"));
        showMessage(page, QStringLiteral("Secondo"));
        QCOMPARE(shownMessage(), QStringLiteral("Secondo"));
        // Exactly one is on screen: the first was hidden at once.
        int visible = 0;
        // The search also returns bars that exist but are hidden, so it is the visible ones that
        // are counted, not the matches.
        for (QWidget* child : m_window.findChildren<QWidget*>(QStringLiteral("snackBar")))
            visible += child->isVisible() ? 1 : 0;
        QCOMPARE(visible, 1);
        // The page that showed it goes away; the message stays.
        delete page;
        QCOMPARE(shownMessage(), QStringLiteral("Secondo"));
        // And it goes by itself after a while.
        QTRY_VERIFY_WITH_TIMEOUT(shownMessage().isEmpty(), 10000);
    }

    // A message shown from inside a dialog lands on the main window, not on the dialog.
    void snackBarFromADialogGoesToTheMainWindow() {
        auto* dialog = new BasicDialog(m_window.centralWidget(), QStringLiteral("Prova"), 300);
        openDismissible(dialog);
        // A dialog is a window of its own, so asking a widget inside it for its window() would
        // stop at the dialog. hostWindow has to go on to the main window.
        QCOMPARE(hostWindow(dialog->content()->parentWidget()), &m_window);
        showMessage(dialog, QStringLiteral("Dal dialogo"));
        auto* bar = m_window.findChild<QWidget*>(QStringLiteral("snackBar"));
        QVERIFY(bar);
        QCOMPARE(shownMessage(), QStringLiteral("Dal dialogo"));
        QVERIFY(bar->geometry().bottom() <= m_window.height());
    }

    // The snack bar keeps clear of the cards floating at the bottom of the window (the chat and
    // the transfers over the remote screen): beside them when there is room, above them when not.
    // A second card may stand just above the first (the panel's chat input above its controls):
    // the bar then goes above both.
    void snackBarKeepsClearOfFloatingCards_data() {
        QTest::addColumn<int>("cardWidth");
        QTest::addColumn<bool>("stacked");
        QTest::newRow("room beside") << 340 << false;
        QTest::newRow("no room beside") << 700 << false;
        QTest::newRow("no room beside, another card just above") << 700 << true;
    }
    void snackBarKeepsClearOfFloatingCards() {
        QFETCH(int, cardWidth);
        QFETCH(bool, stacked);
        QWidget* page = m_window.centralWidget();
        auto* card = new QWidget(page);
        // This dynamic property is what marks a widget as one to keep clear of. It is looked up by
        // its string name, so a spelling change in one place breaks the link without a compile
        // error.
        card->setProperty("keepsSnackBarClear", true);
        const QSize window = m_window.size();
        // In a 900 by 700 window the 340 wide card starts at x 544 and the 700 wide one at x 184.
        // Both span y 484 to 684, leaving 16 pixels at the right and at the bottom.
        card->setGeometry(window.width() - cardWidth - 16, window.height() - 216, cardWidth, 200);
        card->show();
        // The widget has two owners, this pointer and its parent page. That works because the
        // pointer goes first, at the end of the test, and a deleted child takes itself off its
        // parent's list.
        std::unique_ptr<QWidget> upper;
        if (stacked) {
            upper = std::make_unique<QWidget>(page);
            upper->setProperty("keepsSnackBarClear", true);
            // With the lower card at y 484 the upper one starts at 432 and ends at 476, 8 pixels
            // above it. A bar placed just above the lower card alone would run into this one.
            upper->setGeometry(card->x(), card->y() - 8 - 44, cardWidth, 44);
            upper->show();
        }
        showMessage(page, QStringLiteral("Ricevuto schermata errore.png"));
        QWidget* bar = nullptr;
        // A bar from an earlier message may still exist hidden, so a plain findChild could return
        // the wrong one.
        for (QWidget* shown : m_window.findChildren<QWidget*>(QStringLiteral("snackBar")))
            if (shown->isVisible())
                bar = shown;
        QVERIFY(bar);
        // The card's own geometry is relative to the central widget, so it is mapped to the window
        // before being compared with the bar.
        const QRect cardRect(card->mapTo(&m_window, QPoint(0, 0)), card->size());
        QVERIFY2(!bar->geometry().intersects(cardRect), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                       .arg(bar->x())
                                                                       .arg(bar->y())
                                                                       .arg(bar->width())
                                                                       .arg(bar->height())));
        if (upper) {
            const QRect upperRect(upper->mapTo(&m_window, QPoint(0, 0)), upper->size());
            QVERIFY2(!bar->geometry().intersects(upperRect), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                            .arg(bar->x())
                                                                            .arg(bar->y())
                                                                            .arg(bar->width())
                                                                            .arg(bar->height())));
        }
        // Dodging the cards must not push the bar past an edge of the window, which the overlap
        // checks alone would accept.
        QVERIFY(m_window.rect().contains(bar->geometry()));
        delete card;
    }

    void confirmAnswers_data() {
        // The value is either one of the words "outside" and "escape" or the name of the button to
        // press. All ways but the confirm button count as a no.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("expected");
        QTest::newRow("confirm button") << "Elimina" << true;
        QTest::newRow("Annulla") << "Annulla" << false;
        QTest::newRow("click outside") << "outside" << false;
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("the header's close button") << "Chiudi" << false;
    }
    void confirmAnswers() {
        QFETCH(QString, how);
        QFETCH(bool, expected);
        // confirm returns its future at once instead of blocking in a dialog loop, which is what
        // lets the test go on and act as the user.
        QFuture<bool> answer =
            confirm(m_window.centralWidget(), QStringLiteral("Eliminare il gruppo?"),
                    QStringLiteral("I dispositivi restano nella rubrica."), QStringLiteral("Elimina"));
        auto* dialog = visibleTopLevel<BasicDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Eliminare il gruppo?"));
        QVERIFY(!answer.isFinished());
        // Modal over its window: a click below does not reach the page.
        if (how == u"outside")
            clickOutside(m_window.centralWidget());
        else if (how == u"escape")
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            buttonNamed(dialog, how)->click();
        // The wait comes first because result() blocks on an unfinished future and would hang the
        // test instead of failing it.
        QVERIFY(settle(answer));
        QCOMPARE(answer.result(), expected);
        // The dialog may still be on screen for a moment after the answer is in, so its going away
        // is polled for.
        QTRY_VERIFY(!visibleTopLevel<BasicDialog>());
    }

    void promptTextAnswers_data() {
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("typed"); // replaces the field's text; empty keeps it
        QTest::addColumn<QString>("how");
        // The optional keeps two outcomes apart: an empty string is a confirmed but blank name,
        // while no value means the prompt was cancelled.
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("trimmed on confirm") << ""
                                            << "  Ufficio  "
                                            << "Salva" << std::optional<QString>("Ufficio");
        QTest::newRow("Enter in the field") << ""
                                            << " Casa"
                                            << "enter" << std::optional<QString>("Casa");
        QTest::newRow("initial text kept") << "Magazzino"
                                           << ""
                                           << "Salva" << std::optional<QString>("Magazzino");
        // Three spaces trim to nothing, and Salva still gives an answer: the prompt does not
        // refuse blank text, so callers have to deal with it.
        QTest::newRow("left empty") << ""
                                    << "   "
                                    << "Salva" << std::optional<QString>("");
        // The typed text is dropped, and the initial text is not returned in its place either.
        QTest::newRow("cancelled") << "Magazzino"
                                   << "Altro"
                                   << "Annulla" << std::optional<QString>();
        QTest::newRow("click outside") << ""
                                       << "Altro"
                                       << "outside" << std::optional<QString>();
    }
    void promptTextAnswers() {
        QFETCH(QString, initial);
        QFETCH(QString, typed);
        QFETCH(QString, how);
        QFETCH(std::optional<QString>, expected);
        auto answer = promptText(m_window.centralWidget(), QStringLiteral("Rinomina"), QStringLiteral("Nome"),
                                 QStringLiteral("Salva"), initial);
        auto* dialog = visibleTopLevel<BasicDialog>();
        QVERIFY(dialog);
        auto* field = dialog->findChild<QLineEdit*>();
        QCOMPARE(field->text(), initial);
        QCOMPARE(field->accessibleName(), QStringLiteral("Nome"));
        if (!typed.isEmpty()) {
            // Typing goes in at the cursor, so without the selection "Altro" would be added to
            // "Magazzino" instead of replacing it.
            field->selectAll();
            QTest::keyClicks(field, typed);
        }
        if (how == u"outside")
            clickOutside(m_window.centralWidget());
        else if (how == u"enter")
            QTest::keyClick(field, Qt::Key_Return);
        else
            buttonNamed(dialog, how)->click();
        QVERIFY(settle(answer));
        QCOMPARE(answer.result(), expected);
    }

    // The countdown: 30 at first, one less a tick, closed without an answer when it reaches zero.
    void consentCountsDownAndGivesNoAnswer() {
        auto request = makeRequest(QStringLiteral("marco@example.com"), QStringLiteral("PC-Marco"));
        // With a tick of one hour the dialog's own timer does not fire during the test, and the
        // countdown moves only when the test makes it.
        auto* dialog = new ConsentDialog(request, &m_window, std::chrono::hours(1));
        dialog->open();
        QCOMPARE(dialog->declineButton()->text(), QStringLiteral("Rifiuta (30)"));
        // The request carries the digits 987654321 in one run; the label shows them in groups of
        // three.
        QCOMPARE(dialog->deviceLabel()->text(),
                 QStringLiteral("Il dispositivo 987 654 321 vuole vedere il tuo schermo."));
        QCOMPARE(dialog->identityLabel()->text(), QStringLiteral("marco@example.com · PC-Marco"));
        QVERIFY(dialog->identityLabel()->isVisibleTo(dialog));
        auto* ticker = dialog->findChild<QTimer*>();
        QVERIFY(ticker);
        QFuture<std::optional<bool>> result = dialog->result();
        // 29 ticks take the label from 30 down to 1 with the request still open; the thirtieth,
        // after the loop, closes it.
        for (int remaining = 29; remaining >= 1; --remaining) {
            // timeout is a private signal of QTimer and cannot be emitted from here, so it is
            // called by name. The call is direct in this thread, so the label has already changed
            // when it returns.
            QMetaObject::invokeMethod(ticker, "timeout");
            QCOMPARE(dialog->declineButton()->text(), QStringLiteral("Rifiuta (%1)").arg(remaining));
            QVERIFY(!result.isFinished());
        }
        QMetaObject::invokeMethod(ticker, "timeout");
        QVERIFY(result.isFinished());
        // The future finishes with an empty value, so running out of time can be told from an
        // explicit refusal, which gives false.
        QCOMPARE(result.result(), std::nullopt);
        QVERIFY(!dialog->isVisible());
        delete dialog;
    }

    // Each way to close decides once; whatever comes after finds the dialog closed.
    void consentClosings_data() {
        QTest::addColumn<QString>("first");
        // True is accepted, false is declined, and an empty value means that the user gave no
        // answer.
        QTest::addColumn<std::optional<bool>>("expected");
        QTest::newRow("Accetta") << "accept" << std::optional<bool>(true);
        QTest::newRow("Rifiuta") << "decline" << std::optional<bool>(false);
        QTest::newRow("request settled") << "settled" << std::optional<bool>();
        QTest::newRow("time runs out") << "timeout" << std::optional<bool>();
    }
    void consentClosings() {
        QFETCH(QString, first);
        QFETCH(std::optional<bool>, expected);
        auto request = makeRequest({}, {});
        // A real, short countdown for the last row; the others answer long before it ends.
        const auto tick =
            first == u"timeout" ? std::chrono::milliseconds(20) : std::chrono::milliseconds(60000);
        // At 20 ms a tick the 30 ticks take about 0.6 seconds; at 60000 ms they take half an hour.
        QFuture<std::optional<bool>> result = showConsentDialog(&m_window, request, tick);
        // QPointer turns null when the dialog is deleted, which is how the last check can see that
        // it deleted itself.
        QPointer<ConsentDialog> dialog = visibleTopLevel<ConsentDialog>();
        QVERIFY(dialog);
        QVERIFY(!dialog->identityLabel()->isVisibleTo(dialog)); // no e-mail, no name: no empty line
        // Neither Escape nor the window's close button answers for the user.
        QTest::keyClick(dialog, Qt::Key_Escape);
        // close() sends the same close event as the window's own button. The dialog has to refuse
        // it and stay visible, with the request still open.
        static_cast<QWidget*>(dialog.data())->close();
        QVERIFY(dialog->isVisible());
        if (first == u"accept")
            dialog->acceptButton()->click();
        else if (first == u"decline")
            dialog->declineButton()->click();
        else if (first == u"settled")
            request->settle();
        QVERIFY(settle(result, 20000));
        QCOMPARE(result.result(), expected);
        // Late events change nothing; the dialog deletes itself.
        request->settle();
        QTRY_VERIFY(!dialog);
    }

    void unattendedPasswordChecks_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("repeat");
        // An empty text means that the password is accepted.
        QTest::addColumn<QString>("error");
        QTest::newRow("seven characters") << "abcdefg"
                                          << "abcdefg"
                                          << "La password deve avere almeno 8 caratteri";
        QTest::newRow("different") << "abcdefgh"
                                   << "abcdefgH"
                                   << "Le password non coincidono";
        // Both rules are broken here and one message is shown, which fixes the order: length is
        // checked before the two fields are compared.
        QTest::newRow("short and different") << "abc"
                                             << "xyz"
                                             << "La password deve avere almeno 8 caratteri";
        QTest::newRow("eight characters") << "abcdefgh"
                                          << "abcdefgh"
                                          << "";
        // Unlike the names in the text prompt, a password is not trimmed: the spaces at both ends
        // become part of the key.
        QTest::newRow("spaces kept") << " pass word "
                                     << " pass word "
                                     << "";
    }
    void unattendedPasswordChecks() {
        QFETCH(QString, password);
        QFETCH(QString, repeat);
        QFETCH(QString, error);
        UnattendedAccess access;
        freshProfile(QStringLiteral("password"));
        QVERIFY(settle(access.load()));
        showUnattendedPasswordDialog(m_window.centralWidget(), access);
        QPointer<UnattendedPasswordDialog> dialog = visibleTopLevel<UnattendedPasswordDialog>();
        QVERIFY(dialog);
        // focusWidget gives the child that has or would get the focus in this window, so the check
        // does not need the dialog to be the active window.
        QCOMPARE(dialog->focusWidget(), dialog->passwordField());
        QTest::keyClicks(dialog->passwordField(), password);
        QTest::keyClicks(dialog->repeatField(), repeat);
        QTest::keyClick(dialog->repeatField(), Qt::Key_Return); // Enter in the second field saves
        // A refused password leaves the dialog open with its message and the store unchanged, so
        // it has to be closed by hand; the steps after this block are for accepted passwords only.
        if (!error.isEmpty()) {
            QCOMPARE(dialog->errorText(), error);
            QVERIFY(!access.enabled());
            dialog->cancelButton()->click();
            QTRY_VERIFY(!dialog);
            return;
        }
        // No events are processed between Enter and these checks, so they see the dialog while the
        // save is still under way, when neither button may be pressed.
        QVERIFY(dialog->working());
        QVERIFY(!dialog->saveButton()->isEnabled());
        QVERIFY(!dialog->cancelButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog, 20000);
        QVERIFY(access.enabled());
        // The key is the one of the password exactly as typed.
        const QByteArray salt = QByteArray::fromBase64(access.salt()->toLatin1());
        // The expected key is worked out again from the stored salt, both kept as base64. Trimming
        // the password or encoding it other than in UTF-8 would give a different key.
        QCOMPARE(*access.key(), QString::fromLatin1(pbkdf2(password.toUtf8(), salt).toBase64()));
    }

    // The section follows the store: set, shown active without reopening; "Disattiva" asks first.
    void unattendedSectionFollowsTheStore() {
        UnattendedAccess access;
        // The profile is chosen before load(), and has a name of its own: the section must start
        // as not active even though the password test has saved one.
        freshProfile(QStringLiteral("section"));
        QVERIFY(settle(access.load()));
        // The section refers to the store, so it is declared after it and is destroyed first.
        UnattendedSection section(access);
        QCOMPARE(section.pill()->text(), QStringLiteral("Non attivo"));
        QCOMPARE(section.passwordButton()->text(), QStringLiteral("Imposta password"));
        // The section itself is never shown, so isVisible would be false for all its children.
        // isVisibleTo asks whether the button would show if the section did.
        QVERIFY(!section.disableButton()->isVisibleTo(&section));
        QVERIFY(section.explanation()->text().startsWith(QStringLiteral("Imposta una password")));

        // The texts are compared right after the wait, without polling: by the time the future has
        // finished, the section must already have followed the change.
        QVERIFY(settle(access.setPassword(QStringLiteral("segreta123")), 20000));
        QCOMPARE(section.pill()->text(), QStringLiteral("Attivo"));
        QCOMPARE(section.passwordButton()->text(), QStringLiteral("Cambia password"));
        QVERIFY(section.disableButton()->isVisibleTo(&section));
        QCOMPARE(section.explanation()->text(),
                 QStringLiteral("I tecnici che conoscono la password possono collegarsi senza conferma."));

        section.disableButton()->click();
        auto* question = visibleTopLevel<BasicDialog>();
        QVERIFY(question);
        QCOMPARE(question->windowTitle(), QStringLiteral("Disattivare l'accesso non presidiato?"));
        buttonNamed(question, QStringLiteral("Annulla"))->click();
        QTRY_VERIFY(!visibleTopLevel<BasicDialog>());
        // That nothing happens cannot be polled for, so a wrongly started switch-off gets 50 ms to
        // show itself before the store is checked.
        QTest::qWait(50);
        QVERIFY(access.enabled());

        section.disableButton()->click();
        // The first question is closed by now and its pointer must not be used again; each click
        // opens a new dialog.
        question = visibleTopLevel<BasicDialog>();
        QVERIFY(question);
        buttonNamed(question, QStringLiteral("Disattiva"))->click();
        QTRY_VERIFY(!access.enabled());
        QCOMPARE(section.pill()->text(), QStringLiteral("Non attivo"));
        QVERIFY(!section.disableButton()->isVisibleTo(&section));
    }

    // With the program's own handler: loads, switches on and off, and reports a refusal.
    void autostartSectionWithTheRealHandler() {
        MethodMessenger messenger;
        // The handler goes in before the section is built, because the section asks for the
        // current state on its own, without a call from the test.
        messenger.setHandler(systemChannel, &native::SystemIntegration::handle);
        const QString file = native::SystemIntegration::autostartFile();
        // The last part of this test puts a folder at the file's path, so either kind may be left
        // there. This call clears a folder, the next one a file.
        QDir(file).removeRecursively(); // left over by an interrupted run
        QFile::remove(file);
        AutostartSection section(&messenger, m_window.centralWidget());
        // The state has no value until the handler has answered, which keeps "not known yet" apart
        // from "off".
        QTRY_VERIFY(section.isEnabled().has_value());
        QCOMPARE(section.description()->text(), QStringLiteral("Avvia Corvane all'accensione del computer."));
        QVERIFY(section.toggleSwitch()->isEnabled());
        QVERIFY(!section.toggleSwitch()->isChecked());

        section.toggleSwitch()->click();
        QTRY_COMPARE(section.isEnabled(), std::optional<bool>(true));
        QVERIFY(section.toggleSwitch()->isChecked());
        QVERIFY(section.toggleSwitch()->isEnabled());
        // The switch could change without any effect on the system; the file shows that the
        // handler really did the work.
        QVERIFY(QFile::exists(file));

        // Switched off as a screen reader does, with the switch's toggle action.
        QVERIFY(toggleAccessibly(section.toggleSwitch()));
        QTRY_COMPARE(section.isEnabled(), std::optional<bool>(false));
        QVERIFY(!QFile::exists(file));

        // A folder where the file should be: the system refuses the change.
        QVERIFY(QDir().mkpath(file));
        section.toggleSwitch()->click();
        // The state is false before and after the refused change, so there is no new value to wait
        // for. The end of the work is the only sign that the attempt is over.
        QTRY_VERIFY(!section.working());
        QVERIFY(shownMessage().startsWith(QStringLiteral("Impossibile modificare l'avvio automatico: ")));
        // The system's reason has to follow the fixed beginning, so a message that ends at the
        // colon fails.
        QVERIFY(shownMessage().size() > QStringLiteral("Impossibile modificare l'avvio automatico: ").size());
        // After a refusal the switch goes back to the last known state and can be used again; it
        // must not stay on for a change that did not happen.
        QCOMPARE(section.isEnabled(), std::optional<bool>(false));
        QVERIFY(!section.toggleSwitch()->isChecked());
        QVERIFY(section.toggleSwitch()->isEnabled());
        QDir(file).removeRecursively();
    }

    // Without a native side start at login is not supported: off and disabled for good.
    void autostartSectionUnsupported() {
        // No handler is set for the system channel, and the section has to take the failed request
        // as "not supported" rather than as "off".
        MethodMessenger messenger;
        AutostartSection section(&messenger);
        QTRY_COMPARE(section.description()->text(), autostartUnavailableText());
        QVERIFY(!section.isSupported());
        QVERIFY(!section.toggleSwitch()->isChecked());
        QVERIFY(!section.toggleSwitch()->isEnabled());
    }

    void settingsDialogClosesByItsButtonAndByAClickOutside() {
        UnattendedAccess access;
        MethodMessenger messenger;
        // Each round opens a new dialog on the same store and messenger, so this also shows that
        // the settings can be opened again after closing.
        for (const bool outside : {false, true}) {
            // This messenger has no handler either, so the dialog has to open and close normally
            // even where start at login is not supported.
            QFuture<void> closed = showSettingsDialog(m_window.centralWidget(), access, &messenger);
            auto* dialog = visibleTopLevel<BasicDialog>();
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Impostazioni"));
            QVERIFY(dialog->findChild<AutostartSection*>());
            QVERIFY(dialog->findChild<UnattendedSection*>());
            if (outside)
                clickOutside(m_window.centralWidget());
            else
                buttonNamed(dialog, QStringLiteral("Chiudi"))->click();
            // The future carries no value; its finishing is what tells the caller that the dialog
            // has closed, whichever way that came about.
            QVERIFY(settle(closed));
        }
    }

private:
    // An empty optional stands for a detail the caller did not send, and with both empty the
    // consent dialog hides its identity line. The request is shared because the test goes on using
    // it, as in calling settle(), after giving it to a dialog.
    static std::shared_ptr<IncomingRequest> makeRequest(std::optional<QString> email,
                                                        std::optional<QString> name) {
        auto request = std::make_shared<IncomingRequest>();
        request->from = QStringLiteral("987654321");
        request->email = std::move(email);
        request->name = std::move(name);
        return request;
    }

    // A widget can only be built once the application object exists. QTEST_MAIN creates the
    // application before the test object, so the window can be a plain member.
    QMainWindow m_window;
};

// The class is declared in a .cpp file with Q_OBJECT, so the generated moc code has to be included
// after it; without that the test would not link.
QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
