/*
 * Sends pointer, button, key, text and scroll calls to a real main window and checks what comes of
 * them: the pointer position on the X server, the injector's record of held buttons and modifiers,
 * and the events that reach Qt widgets in this process. A call is waited for, but its events
 * arrive later through the event loop, so the tests retry until the last expected one is there.
 * One window and its injector serve the whole run, so the tests release what they press and scroll
 * remainders back to zero, or the next test would inherit them.
 */
#include "core/channel_names.h"
#include "main_window.h"
#include "native/input_injector.h"

#include "support/futures.h"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>

#include <linux/input-event-codes.h>

#include <X11/Xlib.h>

using namespace corvane;

namespace {

// X key codes of the keys the tests press (evdev + 8).
constexpr int xKeyA = KEY_A + 8;
// KEY_LEFTSHIFT is 42, which gives X code 50.
constexpr int xLeftShift = KEY_LEFTSHIFT + 8;
constexpr int xRightShift = KEY_RIGHTSHIFT + 8;

// A window that records the input it receives.
class Recorder : public QWidget {
public:
    struct Press {
        Qt::MouseButton button;
        // Relative to the recorder's top left corner, not to the screen.
        QPoint position;
    };
    QList<Press> presses;
    QList<Press> releases;
    // Mouse tracking is off by default in a QWidget, so moves without a held button are not
    // recorded.
    QList<Qt::MouseButtons> dragButtons; // the buttons held during each move
    struct Key {
        int key;
        QString text;
        Qt::KeyboardModifiers modifiers;
    };
    QList<Key> keyPresses;
    QList<Key> keyReleases;
    // Opposite scrolls cancel out here; wheelEvents tells that apart from no scrolling at all.
    QPoint wheel; // sum of angle deltas
    int wheelEvents = 0;

    void clear() {
        presses.clear();
        releases.clear();
        dragButtons.clear();
        keyPresses.clear();
        keyReleases.clear();
        wheel = {};
        wheelEvents = 0;
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        presses.append({event->button(), event->position().toPoint()});
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        releases.append({event->button(), event->position().toPoint()});
    }
    // Takes buttons(), the held ones, because button() is Qt::NoButton for a move.
    void mouseMoveEvent(QMouseEvent* event) override { dragButtons.append(event->buttons()); }
    void keyPressEvent(QKeyEvent* event) override {
        keyPresses.append({event->key(), event->text(), event->modifiers()});
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        keyReleases.append({event->key(), event->text(), event->modifiers()});
    }
    void wheelEvent(QWheelEvent* event) override {
        wheel += event->angleDelta();
        ++wheelEvents;
    }
};

} // namespace

// Calls on `corvane/input` through the real main window's messenger, checked on the X server.
class TestNativeInput : public QObject {
    Q_OBJECT

private:
    // The window's injector on this X display: the XTest one.
    native::InputInjector& xInjector() { return dynamic_cast<native::InputInjector&>(m_window->input()); }

    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<Recorder> m_recorder;
    // The test's own connection to the X server, separate from Qt's.
    Display* m_display = nullptr;
    QSize m_screen;

    // Waits for the answer and returns it; a method that answers nothing gives an invalid
    // QVariant.
    QVariant call(const QString& method, const QVariantMap& arguments = {}) {
        return test::resultOf(m_window->messenger().send(inputChannel, method, arguments));
    }

    // Asks the X server itself, so the answer does not depend on events Qt has yet to handle.
    QPoint pointer() const {
        Window root, child;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rootX, &rootY, &x, &y, &mask);
        return {rootX, rootY};
    }

    // The normalised coordinates of a point on the screen.
    QVariantMap at(QPoint global) const {
        // Divides by the size minus one, so that 0 is the first pixel and 1 the last. On a screen
        // 1920 wide, x = 1919 gives exactly 1.0, where dividing by 1920 would fall short of it.
        return {{"x", double(global.x()) / (m_screen.width() - 1)},
                {"y", double(global.y()) / (m_screen.height() - 1)}};
    }

    // Mapped anew on each call, so it stays right if the window manager places the window
    // elsewhere than asked. For the 400 x 300 recorder the local centre is (199, 149).
    QPoint recorderCentre() const { return m_recorder->mapToGlobal(m_recorder->rect().center()); }

    void focus(QWidget* widget) {
        widget->activateWindow();
        widget->setFocus();
        // Activation is only a request to the window system; keys injected before it is granted
        // would go to another window.
        QVERIFY(QTest::qWaitForWindowActive(widget));
    }

private slots:
    void initTestCase() {
        m_display = XOpenDisplay(nullptr);
        QVERIFY(m_display);
        m_screen = QSize(DisplayWidth(m_display, DefaultScreen(m_display)),
                         DisplayHeight(m_display, DefaultScreen(m_display)));
        m_window = std::make_unique<MainWindow>();
        m_recorder = std::make_unique<Recorder>();
        // Covers rows 200 to 499, clear of the line edits that later tests open at row 600.
        m_recorder->setGeometry(300, 200, 400, 300);
        m_recorder->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_recorder.get()));
    }

    void cleanupTestCase() {
        m_recorder.reset();
        m_window.reset();
        XCloseDisplay(m_display);
    }

    // Runs before each test row, so the counts below start from zero.
    void init() { m_recorder->clear(); }

    void isTrustedWithXTest() {
        QCOMPARE(call("isTrusted"), QVariant(true));
        // Asking for a prompt must not change the answer.
        QCOMPARE(call("isTrusted", {{"prompt", true}}), QVariant(true));
    }

    void pointerLandsOnPixels_data() {
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QPointF>("expected"); // as a fraction of (width - 1, height - 1)
        QTest::newRow("last pixel") << QVariantMap{{"x", 1.0}, {"y", 1.0}} << QPointF(1, 1);
        QTest::newRow("first pixel") << QVariantMap{{"x", 0.0}, {"y", 0.0}} << QPointF(0, 0);
        // Each axis is clamped by itself: 7 becomes 1 and -3 becomes 0.
        QTest::newRow("clamped") << QVariantMap{{"x", 7.0}, {"y", -3.0}} << QPointF(1, 0);
        // Only a double is taken as a coordinate: the int 1 is treated like a missing value and
        // gives 0, while 1.0 gives the last pixel.
        QTest::newRow("integer counts as 0") << QVariantMap{{"x", 1}, {"y", 1.0}} << QPointF(0, 1);
        QTest::newRow("missing") << QVariantMap{} << QPointF(0, 0);
        QTest::newRow("quarter") << QVariantMap{{"x", 0.25}, {"y", 0.75}} << QPointF(0.25, 0.75);
    }

    void pointerLandsOnPixels() {
        QFETCH(QVariantMap, arguments);
        QFETCH(QPointF, expected);
        // No row expects the middle of the screen, so a mouseMove that did nothing would be
        // noticed.
        call("mouseMove", {{"x", 0.5}, {"y", 0.5}}); // start elsewhere
        QCOMPARE(call("mouseMove", arguments), QVariant());
        // Rounded to the nearest pixel: on a screen 1920 wide, 0.25 * 1919 = 479.75 lands on 480.
        const QPoint pixel(int(std::lround(expected.x() * (m_screen.width() - 1))),
                           int(std::lround(expected.y() * (m_screen.height() - 1))));
        // Compared without a retry: the pointer must have moved by the time the call has answered.
        QCOMPARE(pointer(), pixel);
    }

    void buttonsReachTheWindow_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<Qt::MouseButton>("expected");
        QTest::newRow("0 left") << 0 << Qt::LeftButton;
        QTest::newRow("1 right") << 1 << Qt::RightButton;
        QTest::newRow("2 middle") << 2 << Qt::MiddleButton;
        // A number outside 0 to 2 falls back to the left button.
        QTest::newRow("7 left") << 7 << Qt::LeftButton;
    }

    void buttonsReachTheWindow() {
        QFETCH(int, button);
        QFETCH(Qt::MouseButton, expected);
        // No mouseMove comes first: the button call carries the position and has to bring the
        // pointer there itself.
        QVariantMap arguments = at(recorderCentre());
        arguments.insert("button", button);
        arguments.insert("down", true);
        arguments.insert("clicks", 1);
        call("mouseButton", arguments);
        // The injector's record changes within the call, so it is read at once, while the window's
        // events need the event loop.
        QVERIFY(!xInjector().buttonsDown().empty());
        arguments.insert("down", false);
        call("mouseButton", arguments);
        QVERIFY(xInjector().buttonsDown().empty());

        // The release is the last event, so once it is here the press must be too and can be
        // compared without waiting.
        QTRY_COMPARE(m_recorder->releases.size(), 1);
        QCOMPARE(m_recorder->presses.size(), 1);
        QCOMPARE(m_recorder->presses[0].button, expected);
        QCOMPARE(m_recorder->releases[0].button, expected);
        QCOMPARE(m_recorder->presses[0].position, m_recorder->rect().center());
    }

    void dragFollowsTheHeldButton() {
        const QPoint start = recorderCentre();
        // "button" is left out as well, which must count as the left one; dragButtons confirms it
        // below.
        QVariantMap press = at(start);
        press.insert("down", true);
        call("mouseButton", press);
        call("mouseMove", at(start + QPoint(40, 20)));
        QVariantMap release = at(start + QPoint(40, 20));
        call("mouseButton", release); // "down" missing: a release
        QTRY_COMPARE(m_recorder->releases.size(), 1);
        // From the centre (199, 149) the release lands on (239, 169) in the recorder's
        // coordinates.
        QCOMPARE(m_recorder->releases[0].position, m_recorder->rect().center() + QPoint(40, 20));
        QVERIFY(m_recorder->dragButtons.contains(Qt::LeftButton));
        QVERIFY(xInjector().buttonsDown().empty());
    }

    void keysReachTheFocusedWindow() {
        focus(m_recorder.get());
        call("key", {{"code", xKeyA}, {"down", true}});
        call("key", {{"code", xKeyA}, {"down", false}});
        QTRY_COMPARE(m_recorder->keyReleases.size(), 1);
        QCOMPARE(m_recorder->keyPresses.size(), 1);
        QCOMPARE(m_recorder->keyPresses[0].key, int(Qt::Key_A));
        QCOMPARE(m_recorder->keyPresses[0].text, QStringLiteral("a"));
        QCOMPARE(m_recorder->keyPresses[0].modifiers, Qt::NoModifier);
    }

    // Shift stays down until its own release, whatever other keys do in between, and stops
    // affecting keys after it.
    void shiftIsHeldAcrossKeys() {
        focus(m_recorder.get());
        call("key", {{"code", xLeftShift}, {"down", true}});
        call("key", {{"code", xKeyA}, {"down", true}});
        call("key", {{"code", xKeyA}, {"down", false}});
        QCOMPARE(xInjector().modifiersDown(), std::set<int>{xLeftShift});
        call("key", {{"code", xLeftShift}, {"down", false}});
        call("key", {{"code", xKeyA}, {"down", true}});
        call("key", {{"code", xKeyA}, {"down", false}});
        QVERIFY(xInjector().modifiersDown().empty());

        // Three releases are due: A, Shift, and A again.
        QTRY_COMPARE(m_recorder->keyReleases.size(), 3);
        QList<QString> typed;
        for (const Recorder::Key& event : m_recorder->keyPresses) {
            // Shift's own press is recorded too and is left out here. The key is Key_A for both
            // letters; only the text shows the case.
            if (event.key == Qt::Key_A)
                typed.append(event.text);
        }
        QCOMPARE(typed, (QList<QString>{"A", "a"}));
    }

    void keyCodesOutsideTheRangeAreIgnored() {
        focus(m_recorder.get());
        // X key codes run from 8 to 255, so 7 and 256 are the nearest ones outside. Cut down to
        // eight bits, -1 would turn into 255 and 70000 into 112, both valid codes, so the check
        // has to come before any narrowing.
        for (const int code : {0, 7, 256, -1, 70000})
            QCOMPARE(call("key", {{"code", code}, {"down", true}}), QVariant());
        // A valid key marks the end: events of the ignored codes would have arrived before its
        // release, so a single press proves there were none.
        call("key", {{"code", xKeyA}, {"down", true}});
        call("key", {{"code", xKeyA}, {"down", false}});
        QTRY_COMPARE(m_recorder->keyReleases.size(), 1);
        QCOMPARE(m_recorder->keyPresses.size(), 1);
    }

    void textArrivesWhole_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shiftHeld");
        QTest::newRow("ASCII with capitals") << QStringLiteral("Hello, World! 42") << false;
        QTest::newRow("accents, euro and an emoji") << QString::fromUtf8("àé€😀") << false;
        QTest::newRow("many characters the keymap lacks")
            << QString::fromUtf8("αβγδεζηθ日本語ßœ😀😀🎉ŽžĆćŁł") << false;
        QTest::newRow("held Shift does not change it") << QStringLiteral("abc DEF") << true;
    }

    void textArrivesWhole() {
        // Not const: the Shift row appends the letter it types afterwards.
        QFETCH(QString, text);
        QFETCH(bool, shiftHeld);
        // A new field for each row, so it starts empty.
        QLineEdit edit;
        edit.setGeometry(300, 600, 500, 40);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        focus(&edit);

        if (shiftHeld)
            call("key", {{"code", xRightShift}, {"down", true}});
        call("text", {{"text", text}});
        // The held modifier is still held after the text.
        if (shiftHeld) {
            // The injector's record alone could be wrong about the keyboard, so an A typed now
            // must also come out as a capital: "abc DEF" becomes "abc DEFA".
            QCOMPARE(xInjector().modifiersDown(), std::set<int>{xRightShift});
            call("key", {{"code", xKeyA}, {"down", true}});
            call("key", {{"code", xKeyA}, {"down", false}});
            // Without this release Shift would stay down for the tests that follow.
            call("key", {{"code", xRightShift}, {"down", false}});
            text += QLatin1Char('A');
        }
        QTRY_COMPARE(edit.text(), text);
    }

    void textTypedTwiceInARow() {
        // A second text right after the first reuses the borrowed key codes it needs.
        QLineEdit edit;
        edit.setGeometry(300, 600, 500, 40);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        focus(&edit);
        call("text", {{"text", QString::fromUtf8("€😀")}});
        // Same characters in the opposite order plus a new one: a key code still standing for the
        // wrong character would show up in the text.
        call("text", {{"text", QString::fromUtf8("😀€ü")}});
        QTRY_COMPARE(edit.text(), QString::fromUtf8("€😀😀€ü"));
    }

    void inputWaitsBehindAPausedText() {
        // More distinct characters outside the keyboard map than there are spare key codes: the
        // text is typed in parts, and a key sent after it still lands after it.
        QLineEdit edit;
        edit.setGeometry(300, 600, 500, 40);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        focus(&edit);
        QString text;
        // α to ω is 25 code points, final sigma included; with the six ideographs below the text
        // has 31 distinct characters.
        for (char32_t c = U'α'; c <= U'ω'; ++c)
            text += QString::fromUcs4(&c, 1);
        text += QString::fromUtf8("日本語中文字");
        call("text", {{"text", text}});
        call("key", {{"code", xKeyA}, {"down", true}});
        call("key", {{"code", xKeyA}, {"down", false}});
        // The letter must be at the very end; one that overtook the paused text would stand in the
        // middle.
        QTRY_COMPARE(edit.text(), text + QLatin1Char('a'));
    }

    void wheelClicks_data() {
        QTest::addColumn<QList<QPointF>>("scrolls"); // (dx, dy) per call
        QTest::addColumn<QPoint>("angle");           // total angle delta the window receives
        // Qt counts 120 per wheel click and positive means up, so 50 pixels down become -120 and
        // 100 pixels up become 240.
        QTest::newRow("one click down") << QList<QPointF>{{0, 50}} << QPoint(0, -120);
        QTest::newRow("two clicks up") << QList<QPointF>{{0, -100}} << QPoint(0, 240);
        QTest::newRow("right") << QList<QPointF>{{50, 0}} << QPoint(-120, 0);
        QTest::newRow("left") << QList<QPointF>{{-50, 0}} << QPoint(120, 0);
        // 5 * 12 = 60 pixels make one click and leave 10 over.
        QTest::newRow("slow scrolling adds up")
            << QList<QPointF>{{0, 12}, {0, 12}, {0, 12}, {0, 12}, {0, 12}} << QPoint(0, -120);
    }

    void wheelClicks() {
        QFETCH(QList<QPointF>, scrolls);
        QFETCH(QPoint, angle);
        // Wheel events go to the window under the pointer, so it has to be over the recorder
        // first.
        call("mouseMove", at(recorderCentre()));
        for (const QPointF& scroll : scrolls)
            call("scroll", {{"dx", scroll.x()}, {"dy", scroll.y()}});
        QTRY_COMPARE(m_recorder->wheel, angle);
        // Whatever was left over stays below one click: nothing more arrives.
        QTest::qWait(100);
        // The retry above stops at the first match; the second look catches a click too many that
        // comes late.
        QCOMPARE(m_recorder->wheel, angle);
        // Take the remainder back to zero for the next row.
        double leftover = 0;
        // Only dy is summed, as the sideways rows are whole clicks and leave nothing.
        for (const QPointF& scroll : scrolls)
            leftover += scroll.y();
        // The injector keeps the remainder between calls. For the slow row, 60 / 50 truncates to
        // 1, which leaves 10, and scrolling by -10 brings it to zero. Truncation keeps the sign,
        // so upward scrolls work the same way.
        leftover -= std::trunc(leftover / native::InputInjector::pixelsPerWheelClick) *
                    native::InputInjector::pixelsPerWheelClick;
        call("scroll", {{"dx", 0.0}, {"dy", -leftover}});
    }

    void slowScrollingSendsNothingBeforeAWholeClick() {
        call("mouseMove", at(recorderCentre()));
        // 4 * 12 = 48, just short of the 50 a click takes. This relies on a remainder of zero left
        // by the tests before.
        for (int i = 0; i < 4; ++i)
            call("scroll", {{"dx", 0.0}, {"dy", 12.0}});
        // Proving that nothing arrives takes a fixed wait, since there is no event to retry for.
        QTest::qWait(200);
        QCOMPARE(m_recorder->wheelEvents, 0);
        // 48 + 2 = 50 completes the click exactly and leaves no remainder, so the 50 back up below
        // is again one whole click.
        call("scroll", {{"dx", 0.0}, {"dy", 2.0}});
        QTRY_COMPARE(m_recorder->wheel, QPoint(0, -120));
        call("scroll", {{"dx", 0.0}, {"dy", -50.0}});
        QTRY_COMPARE(m_recorder->wheelEvents, 2);
        // -120 and +120 add up to zero, hence the wait on the number of events instead of the sum.
        QCOMPARE(m_recorder->wheel, QPoint(0, 0));
    }
};

QTEST_MAIN(TestNativeInput)
#include "test_native_input.moc"
