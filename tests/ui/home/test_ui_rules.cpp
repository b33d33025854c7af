// The rules the home page, the consent dialog, the session panel and the window modes apply,
// checked without any widget.
#include "desktop/session_window.h"
#include "hosting/host_service.h"
#include "ui/common/platform_texts.h"
#include "ui/home/home_rules.h"
#include "ui/hosting/consent_dialog.h"

#include <QTest>

using namespace corvane;

namespace {
using OptText = std::optional<QString>;
// An empty optional, which the tables keep apart from OptText(""): a name that is absent and a
// name that is present but blank are separate rows below.
const OptText none;
const QString own = QStringLiteral("111222333");
} // namespace

// QTest keeps the cells of a data table as QVariants, which needs a metatype for each column type.
// The macro specialises a Qt template, so it stands at global scope, outside the namespace above.
Q_DECLARE_METATYPE(OptText)
Q_DECLARE_METATYPE(corvane::DisplaySession)

class TestUiRules : public QObject {
    Q_OBJECT
private slots:
    // QTest pairs this slot with remoteIdDigits() by the _data suffix and runs that test once per
    // row, QFETCH reading the cells by column name. The two names and the column strings must
    // therefore change together.
    void remoteIdDigits_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<OptText>("expected");
        QTest::newRow("plain") << "123456789" << OptText("123456789");
        QTest::newRow("spaces") << "123 456 789" << OptText("123456789");
        QTest::newRow("dashes and blanks around") << "  123-456-789 " << OptText("123456789");
        // Letters between digits are skipped without ending the number: 12, 3456 and 789 join to
        // the nine digits 123456789.
        QTest::newRow("letters dropped") << "ID: 12a3456b789" << OptText("123456789");
        QTest::newRow("eight digits") << "12345678" << none;
        // Too many digits give no ID at all; the input is not cut to its first nine.
        QTest::newRow("ten digits") << "1234567890" << none;
        QTest::newRow("empty") << "" << none;
        // Only ASCII digits count: an Arabic-Indic nine is not one of them.
        QTest::newRow("other scripts' digits") << QStringLiteral("12345678\u0669") << none;
    }
    void remoteIdDigits() {
        QFETCH(QString, typed);
        QFETCH(OptText, expected);
        // The namespace is spelled out because this slot has the same name as the function under
        // test; an unqualified call would find the slot itself. The same holds for the other slots
        // named after their function.
        QCOMPARE(corvane::remoteIdDigits(typed), expected);
    }

    // The first failing check decides, in the order own ID, running session, registration.
    void connectRefusal_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<OptText>("ownId");
        QTest::addColumn<bool>("hosting");
        QTest::addColumn<OptText>("expected");
        // The texts are compared whole, so a change of wording in the rules has to be repeated
        // here.
        const OptText self("Non puoi collegarti a questo stesso dispositivo");
        const OptText busy("Termina prima la sessione in corso");
        const OptText offline("Server non raggiungibile");
        // The ID is wrapped in OptText because a cell must have exactly the type of its column; a
        // bare QString in an optional column makes QTest abort the run.
        QTest::newRow("free") << "999888777" << OptText(own) << false << none;
        QTest::newRow("own id") << own << OptText(own) << false << self;
        // Both the own-ID and the running-session check would refuse here; the expected text shows
        // that the own ID is looked at first.
        QTest::newRow("own id while hosting") << own << OptText(own) << true << self;
        QTest::newRow("hosting") << "999888777" << OptText(own) << true << busy;
        QTest::newRow("not registered") << "999888777" << none << false << offline;
        // The second pair of overlapping refusals: a running session is reported before the
        // missing registration.
        QTest::newRow("hosting and not registered") << "999888777" << none << true << busy;
    }
    void connectRefusal() {
        QFETCH(QString, id);
        QFETCH(OptText, ownId);
        QFETCH(bool, hosting);
        QFETCH(OptText, expected);
        QCOMPARE(corvane::connectRefusal(id, ownId, hosting), expected);
    }

    void deviceStatusLine_data() {
        QTest::addColumn<OptText>("ownId");
        QTest::addColumn<OptText>("notice");
        QTest::addColumn<QString>("expected");
        QTest::newRow("connecting") << none << none << "Connessione al server in corso…";
        QTest::newRow("registered") << OptText(own) << none
                                    << "Comunica questo ID al tecnico per ricevere assistenza.";
        // A notice replaces the whole line whether or not an ID is there, so this row and the next
        // differ only in ownId and expect the same behaviour.
        QTest::newRow("notice before registration")
            << none << OptText("Corvane è già aperto") << "Corvane è già aperto";
        QTest::newRow("notice when registered") << OptText(own) << OptText("Avviso") << "Avviso";
    }
    void deviceStatusLine() {
        QFETCH(OptText, ownId);
        QFETCH(OptText, notice);
        QFETCH(QString, expected);
        QCOMPARE(corvane::deviceStatusLine(ownId, notice), expected);
    }

    void wideFromExactly860() {
        QVERIFY(isWideLayout(860));
        // Rounding the width before the comparison would turn 859.9 into 860 and fail here, so the
        // limit applies to the fractional value.
        QVERIFY(!isWideLayout(859.9));
        QVERIFY(isWideLayout(1400));
    }

    // The panel names the technician by e-mail, then non-empty name; the bar by e-mail, then ID.
    void technicianNames_data() {
        QTest::addColumn<OptText>("email");
        QTest::addColumn<OptText>("name");
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QString>("bar");
        QTest::newRow("e-mail and name")
            << OptText("marco@example.com") << OptText("PC-Marco") << "marco@example.com"
            << "marco@example.com";
        // The bar passes over the name and falls back to the ID, grouped in threes: 987654321
        // becomes 987 654 321.
        QTest::newRow("name only") << none << OptText("PC-Marco") << "PC-Marco"
                                   << "987 654 321";
        // A name that is present but blank counts as missing, so the panel shows its generic text
        // and not an empty label.
        QTest::newRow("empty name") << none << OptText("") << "Operatore remoto"
                                    << "987 654 321";
        QTest::newRow("neither") << none << none << "Operatore remoto"
                                 << "987 654 321";
    }
    void technicianNames() {
        QFETCH(OptText, email);
        QFETCH(OptText, name);
        QFETCH(QString, panel);
        QFETCH(QString, bar);
        IncomingRequest request;
        request.from = QStringLiteral("987654321");
        request.email = email;
        request.name = name;
        QCOMPARE(technicianName(&request), panel);
        // The ID is handed over separately from the request, and it is what the label shows when
        // the request has no e-mail.
        QCOMPARE(technicianLabel(&request, request.from), bar);
    }

    void consentIdentity_data() {
        QTest::addColumn<OptText>("email");
        QTest::addColumn<OptText>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both") << OptText("a@b.it") << OptText("PC-Anna") << "a@b.it · PC-Anna";
        // The separator belongs only between two non-empty parts; a blank name must not leave a
        // trailing " · ".
        QTest::newRow("e-mail, empty name") << OptText("a@b.it") << OptText("") << "a@b.it";
        QTest::newRow("name only") << none << OptText("PC-Anna") << "PC-Anna";
        QTest::newRow("neither") << none << none << "";
    }
    void consentIdentity() {
        QFETCH(OptText, email);
        QFETCH(OptText, name);
        QFETCH(QString, expected);
        IncomingRequest request;
        request.email = email;
        request.name = name;
        QCOMPARE(corvane::consentIdentity(request), expected);
    }

    void formatElapsed_data() {
        QTest::addColumn<qint64>("microseconds");
        QTest::addColumn<QString>("expected");
        // One second in microseconds. Being qint64, it keeps the products below in 64 bits: the
        // last row reaches 93,607,000,000, which a 32-bit int cannot hold.
        const qint64 s = 1000000;
        QTest::newRow("zero") << qint64(0) << "00:00";
        // Part seconds are cut off, not rounded: 999,999 microseconds still show as 00:00.
        QTest::newRow("just under a second") << s - 1 << "00:00";
        QTest::newRow("4 min 9 s") << (4 * 60 + 9) * s << "04:09";
        QTest::newRow("59:59") << (59 * 60 + 59) * s << "59:59";
        // The hour field appears from 3600 seconds on and has no leading zero, while minutes and
        // seconds keep two digits.
        QTest::newRow("one hour") << 3600 * s << "1:00:00";
        QTest::newRow("1:02:03") << (3600 + 2 * 60 + 3) * s << "1:02:03";
        QTest::newRow("10:05:03") << (10 * 3600 + 5 * 60 + 3) * s << "10:05:03";
        // Hours run on past 24 instead of wrapping or turning into days: 26 hours and 7 seconds
        // give 26:00:07.
        QTest::newRow("over a day") << (26 * 3600 + 7) * s << "26:00:07";
    }
    void formatElapsed() {
        QFETCH(qint64, microseconds);
        QFETCH(QString, expected);
        QCOMPARE(corvane::formatElapsed(microseconds), expected);
    }

    // Top-right corner of the visible area, 16 from its top and right edges.
    // The texts about a missing control say what is missing on this kind of desktop, never a
    // macOS setting, and offer no settings page where there is none.
    void controlUnavailableTexts_data() {
        QTest::addColumn<DisplaySession>("session");
        QTest::addColumn<QString>("names");
        QTest::newRow("X11") << DisplaySession::x11 << "XTest";
        QTest::newRow("Wayland") << DisplaySession::wayland << "portale";
    }
    void controlUnavailableTexts() {
        QFETCH(DisplaySession, session);
        QFETCH(QString, names);
        const ControlUnavailableTexts texts = corvane::controlUnavailableTexts(session);
        QVERIFY2(texts.warning.contains(names), qPrintable(texts.warning));
        // Case is ignored for the button only, so its text may capitalise the word; the warning
        // must contain it exactly as written in the table.
        QVERIFY2(texts.panelButton.contains(names, Qt::CaseInsensitive), qPrintable(texts.panelButton));
        // The autostart text takes no session, yet it goes through the same check in both rows
        // because it must not mention macOS either.
        for (const QString& text : {texts.warning, texts.panelButton, autostartUnavailableText()}) {
            QVERIFY2(!text.contains(QStringLiteral("macOS")) &&
                         !text.contains(QStringLiteral("Accessibilit")),
                     qPrintable(text));
        }
        QVERIFY(!texts.offersSettings);
    }

    void panelBounds_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("full");
        QTest::addColumn<QRect>("expected");
        // The left edge is 1920 - 16 - 380 = 1524. QRect::right() is left + width - 1, so a
        // calculation based on it without correction would land one pixel off.
        QTest::newRow("full hd") << QRect(0, 0, 1920, 1080) << QRect(0, 0, 1920, 1080)
                                 << QRect(1524, 16, 380, 212);
        // The visible area starts at y = 32, so the panel's top is 32 + 16 = 48, clear of the bar.
        QTest::newRow("top bar of 32")
            << QRect(0, 32, 1920, 1048) << QRect(0, 0, 1920, 1080) << QRect(1524, 48, 380, 212);
        // The area's own origin counts: 1920 + 2560 - 16 - 380 = 4084. Using the width alone would
        // put the panel on the other screen.
        QTest::newRow("primary right of another")
            << QRect(1920, 0, 2560, 1400) << QRect(1920, 0, 2560, 1440) << QRect(4084, 16, 380, 212);
        // A null visible area makes the full screen rectangle the basis: 1280 - 16 - 380 = 884.
        QTest::newRow("visible area not reported")
            << QRect() << QRect(0, 0, 1280, 800) << QRect(884, 16, 380, 212);
    }
    void panelBounds() {
        QFETCH(QRect, available);
        QFETCH(QRect, full);
        QFETCH(QRect, expected);
        QCOMPARE(SessionWindow::panelBounds(available, full), expected);
    }

    // Typed IDs are grouped as the ID card shows them, the cursor staying after the same digit;
    // text that is not digits and spaces stays as typed.
    void typedIdsAreGrouped_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("grouped");
        QTest::addColumn<int>("groupedCursor");
        QTest::newRow("empty") << "" << 0 << "" << 0;
        QTest::newRow("three") << "312" << 3 << "312" << 3;
        // The cursor follows its digit: it stood after the fourth, and the space inserted before
        // that digit moves it from 4 to 5.
        QTest::newRow("fourth digit") << "3128" << 4 << "312 8" << 5;
        QTest::newRow("nine") << "312894070" << 9 << "312 894 070" << 11;
        // A tenth digit is not dropped while typing; it starts a fourth group, and three spaces
        // move the cursor from 10 to 13.
        QTest::newRow("ten") << "3128940701" << 10 << "312 894 070 1" << 13;
        // With the space just deleted, grouping puts it back, but the cursor stays after the 2, in
        // front of the space, so it does not jump forward.
        QTest::newRow("space deleted") << "312894" << 3 << "312 894" << 3;
        // Four digits (3, 1, 2, 8) precede the cursor, and in the regrouped text the fourth digit
        // again ends at position 5, although everything behind it has shifted.
        QTest::newRow("typed in the middle") << "312 8894 070" << 5 << "312 889 407 0" << 5;
        // Stray spaces are removed before grouping: six digits precede the cursor at 8, and the
        // sixth ends at 7 in the new text.
        QTest::newRow("spaces anywhere") << " 31 2894" << 8 << "312 894" << 7;
        // Dashes stop the grouping here although remoteIdDigits() accepts them; the text and the
        // cursor come back untouched.
        QTest::newRow("dashes stay") << "312-894" << 7 << "312-894" << 7;
        QTest::newRow("letters stay") << "abc" << 2 << "abc" << 2;
    }
    void typedIdsAreGrouped() {
        QFETCH(QString, typed);
        QFETCH(int, cursor);
        QFETCH(QString, grouped);
        QFETCH(int, groupedCursor);
        const corvane::GroupedId result = corvane::groupTypedId(typed, cursor);
        QCOMPARE(result.text, grouped);
        QCOMPARE(result.cursor, groupedCursor);
    }
};

// The guiless main creates only a QCoreApplication, so these tests run without a display. A test
// that builds a widget would need QTEST_MAIN.
QTEST_GUILESS_MAIN(TestUiRules)
#include "test_ui_rules.moc"
