// XTest implementation of the native input injector.
#include "input_injector.h"

#include "channel_arguments.h"
#include "key_syms.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <linux/input-event-codes.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace corvane::native {

namespace {

// X key codes of an evdev keymap are the Linux input event codes shifted by 8.
bool isModifierKey(int xCode) {
    return isModifierKeyCode(xCode - 8);
}

// An X error must never end the program (Xlib's default handler exits); a failed injection
// step is simply lost.
int ignoreXError(::Display*, XErrorEvent*) {
    return 0;
}

} // namespace

// The connection to the X server and the keyboard map we type through. A connection of our own
// (rather than the toolkit's) so that keyboard-map notifications and errors stay ours.
class InputInjector::Platform {
public:
    Platform() {
        QByteArray name;
        // The offscreen platform offers the interface too, without a display.
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (x11 && x11->display())
            name = XDisplayString(x11->display());
        m_display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
        if (!m_display)
            return;
        XSetErrorHandler(ignoreXError);
        int event = 0, error = 0, major = 0, minor = 0;
        m_xtest = XTestQueryExtension(m_display, &event, &error, &major, &minor);
        // Typing a character the keyboard map lacks borrows a spare key code; the borrowed codes
        // are given back once typing has paused, when every client has read the key events.
        m_restoreTimer.setSingleShot(true);
        m_restoreTimer.setInterval(2000);
        QObject::connect(&m_restoreTimer, &QTimer::timeout, [this] {
            restoreBorrowedKeys();
            finish();
        });
    }

    ~Platform() {
        if (!m_display)
            return;
        restoreBorrowedKeys();
        XCloseDisplay(m_display);
    }

    bool usable() const { return m_display && m_xtest; }
    bool xtest() const { return m_xtest; }

    // The point for normalised coordinates on the primary screen, so that 1 reaches the last
    // pixel column and row.
    QPoint point(double x, double y) const {
        QRect screen(0, 0, DisplayWidth(m_display, DefaultScreen(m_display)),
                     DisplayHeight(m_display, DefaultScreen(m_display)));
        if (QGuiApplication::platformName() == QLatin1StringView("xcb")) {
            if (const QScreen* primary = QGuiApplication::primaryScreen()) {
                // Qt keeps a screen's origin in device pixels and scales only its size.
                const qreal ratio = primary->devicePixelRatio();
                screen = QRect(primary->geometry().topLeft(), primary->geometry().size() * ratio);
            }
        }
        x = std::clamp(x, 0.0, 1.0);
        y = std::clamp(y, 0.0, 1.0);
        return {screen.x() + int(std::lround(x * (screen.width() - 1))),
                screen.y() + int(std::lround(y * (screen.height() - 1)))};
    }

    void movePointer(QPoint point) { XTestFakeMotionEvent(m_display, -1, point.x(), point.y(), CurrentTime); }

    void button(unsigned int xButton, bool down) {
        XTestFakeButtonEvent(m_display, xButton, down, CurrentTime);
    }

    void key(int code, bool down) { XTestFakeKeyEvent(m_display, code, down, CurrentTime); }

    // Types the text and returns what is left of it: when every spare key code has already typed
    // a character of this text, typing stops there, to go on once the clients have read the
    // keys typed so far (a client translates a key with the map it fetched after the last
    // change, so a code must not change its meaning under keys still unread).
    QString type(const QString& text) {
        loadKeyboardMap();
        m_borrowedThisCall.clear();
        const std::optional<Found> shiftKey = findKey(XK_Shift_L);
        const int shift = shiftKey ? shiftKey->code : 0; // 0: the map has no Shift key
        const QList<uint> codePoints = text.toUcs4();
        QString rest;
        for (qsizetype i = 0; i < codePoints.size(); ++i) {
            const char32_t codePoint = codePoints[i];
            // "\r\n" is one line break.
            if (codePoint == U'\n' && m_lastWasReturn) {
                m_lastWasReturn = false;
                continue;
            }
            const KeySym sym = KeySym(keySymFor(codePoint));
            if (!sym) {
                m_lastWasReturn = false;
                continue;
            }
            const auto found = findKey(sym);
            if (found && (found->level == 0 || shift)) {
                if (found->level == 1)
                    key(shift, true);
                tap(found->code);
                if (found->level == 1)
                    key(shift, false);
            } else {
                const int code = borrowKey(sym);
                if (code == allSpareKeysUsed) {
                    rest = QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData() + i),
                                             codePoints.size() - i);
                    break;
                }
                if (code != noSpareKey)
                    tap(code);
            }
            m_lastWasReturn = codePoint == U'\r';
        }
        if (rest.isEmpty())
            m_lastWasReturn = false;
        if (!m_borrowed.empty())
            m_restoreTimer.start();
        return rest;
    }

    // Sends what is queued and waits until the server has handled it, then drops the
    // notifications our connection collected (keyboard map changes: we reload the map anyway).
    void finish() {
        XSync(m_display, False);
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
    }

private:
    struct Found {
        int code;
        int level; // 0 plain, 1 with Shift
    };
    struct Borrowed {
        int code;
        KeySym sym;
    };

    void tap(int code) {
        key(code, true);
        key(code, false);
    }

    void loadKeyboardMap() {
        XDisplayKeycodes(m_display, &m_minCode, &m_maxCode);
        int perCode = 0;
        KeySym* syms =
            XGetKeyboardMapping(m_display, KeyCode(m_minCode), m_maxCode - m_minCode + 1, &perCode);
        m_symsPerCode = syms ? perCode : 0;
        m_keyboardMap.assign(syms, syms ? syms + (m_maxCode - m_minCode + 1) * perCode : syms);
        if (syms)
            XFree(syms);
        m_spareCodes.clear();
        for (int code = m_maxCode; code >= m_minCode; --code) {
            const bool borrowed = std::any_of(m_borrowed.begin(), m_borrowed.end(),
                                              [code](const Borrowed& b) { return b.code == code; });
            if (borrowed || std::all_of(symsOf(code), symsOf(code) + m_symsPerCode,
                                        [](KeySym s) { return s == NoSymbol; }))
                m_spareCodes.push_back(code);
        }
    }

    const KeySym* symsOf(int code) const { return m_keyboardMap.data() + (code - m_minCode) * m_symsPerCode; }

    // Where the sym sits in the first group, plain first; borrowed codes are not the keyboard's.
    std::optional<Found> findKey(KeySym sym) const {
        for (const int level : {0, 1}) {
            if (level >= m_symsPerCode)
                break;
            for (int code = m_minCode; code <= m_maxCode; ++code) {
                if (symsOf(code)[level] == sym && !isBorrowed(code))
                    return Found{code, level};
            }
        }
        return std::nullopt;
    }

    bool isBorrowed(int code) const {
        return std::any_of(m_borrowed.begin(), m_borrowed.end(),
                           [code](const Borrowed& b) { return b.code == code; });
    }

    static constexpr int noSpareKey = 0;
    static constexpr int allSpareKeysUsed = -1;

    // A spare key code that types the sym with or without Shift; noSpareKey when the keyboard
    // has none, allSpareKeysUsed when each has already typed a character of this text. Codes
    // are handed out least recently borrowed first, so a code changes its meaning late.
    int borrowKey(KeySym sym) {
        const auto same = std::find_if(m_borrowed.begin(), m_borrowed.end(),
                                       [sym](const Borrowed& b) { return b.sym == sym; });
        if (same != m_borrowed.end()) {
            const Borrowed reused = *same;
            m_borrowed.erase(same);
            m_borrowed.push_back(reused);
            m_borrowedThisCall.push_back(reused.code);
            return reused.code;
        }
        if (m_spareCodes.empty())
            return noSpareKey;
        const auto usedThisCall = [this](int code) {
            return std::find(m_borrowedThisCall.begin(), m_borrowedThisCall.end(), code) !=
                   m_borrowedThisCall.end();
        };
        int code = noSpareKey;
        const auto unborrowed =
            std::find_if(m_spareCodes.begin(), m_spareCodes.end(), [this](int c) { return !isBorrowed(c); });
        if (unborrowed != m_spareCodes.end()) {
            code = *unborrowed;
        } else {
            const auto oldest = std::find_if(m_borrowed.begin(), m_borrowed.end(),
                                             [&](const Borrowed& b) { return !usedThisCall(b.code); });
            if (oldest == m_borrowed.end())
                return allSpareKeysUsed;
            code = oldest->code;
        }
        std::erase_if(m_borrowed, [code](const Borrowed& b) { return b.code == code; });
        KeySym pair[2] = {sym, sym};
        XChangeKeyboardMapping(m_display, code, 2, pair, 1);
        m_borrowed.push_back({code, sym});
        m_borrowedThisCall.push_back(code);
        return code;
    }

    void restoreBorrowedKeys() {
        for (const Borrowed& b : m_borrowed) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(m_display, b.code, 2, none, 1);
        }
        m_borrowed.clear();
    }

    ::Display* m_display = nullptr;
    bool m_xtest = false;
    int m_minCode = 8;
    int m_maxCode = 255;
    int m_symsPerCode = 0;
    std::vector<KeySym> m_keyboardMap;
    std::vector<int> m_spareCodes;
    std::vector<Borrowed> m_borrowed;
    std::vector<int> m_borrowedThisCall;
    bool m_lastWasReturn = false;
    QTimer m_restoreTimer;
};

InputInjector::InputInjector() : m_platform(std::make_unique<Platform>()) {
    m_resumeTimer.setSingleShot(true);
    m_resumeTimer.setInterval(textPauseMs);
    QObject::connect(&m_resumeTimer, &QTimer::timeout, [this] { resumeTyping(); });
}

InputInjector::~InputInjector() = default;

MethodResult InputInjector::handle(const QString& method, const QVariantMap& arguments) {
    if (method == QLatin1StringView("isTrusted"))
        return MethodResult::success(isTrusted());
    static const QStringList posting{QStringLiteral("mouseMove"), QStringLiteral("mouseButton"),
                                     QStringLiteral("scroll"), QStringLiteral("key"), QStringLiteral("text")};
    if (!posting.contains(method))
        return MethodResult::notImplemented();
    // While a text waits to be finished, later input waits behind it, so events keep their order.
    if (!m_pendingText.isEmpty())
        m_deferred.push_back({method, arguments});
    else
        post(method, arguments);
    return MethodResult::success();
}

void InputInjector::post(const QString& method, const QVariantMap& arguments) {
    if (method == QLatin1StringView("mouseMove"))
        mouseMove(arguments);
    else if (method == QLatin1StringView("mouseButton"))
        mouseButton(arguments);
    else if (method == QLatin1StringView("scroll"))
        scroll(arguments);
    else if (method == QLatin1StringView("key"))
        key(arguments);
    else if (method == QLatin1StringView("text"))
        type(stringArgument(arguments, QStringLiteral("text")));
    if (m_platform->usable())
        m_platform->finish();
}

void InputInjector::resumeTyping() {
    type(std::exchange(m_pendingText, QString()));
    if (m_platform->usable())
        m_platform->finish();
    while (m_pendingText.isEmpty() && !m_deferred.empty()) {
        const Deferred next = m_deferred.front();
        m_deferred.pop_front();
        post(next.method, next.arguments);
    }
}

// X11 asks no one's permission to post input: the XTEST extension is all it takes.
bool InputInjector::isTrusted() const {
    return m_platform->xtest();
}

void InputInjector::mouseMove(const QVariantMap& arguments) {
    // X drags with whatever buttons are held; there is no separate drag event to choose.
    if (!m_platform->usable())
        return;
    m_platform->movePointer(m_platform->point(doubleArgument(arguments, QStringLiteral("x")),
                                              doubleArgument(arguments, QStringLiteral("y"))));
}

void InputInjector::mouseButton(const QVariantMap& arguments) {
    // 1 is the right button, 2 the middle one, anything else the left one.
    const qint64 received = integerArgument(arguments, QStringLiteral("button"));
    const int button = received == 1 || received == 2 ? int(received) : 0;
    const bool down = boolArgument(arguments, QStringLiteral("down"));
    // "clicks" needs no forwarding: the receiving toolkit counts double clicks from the timing of
    // the presses, which follows the viewer's.
    if (down)
        m_buttonsDown.insert(button);
    else
        m_buttonsDown.erase(button);
    if (!m_platform->usable())
        return;
    const unsigned int xButton = button == 1 ? 3 : button == 2 ? 2 : 1;
    m_platform->movePointer(m_platform->point(doubleArgument(arguments, QStringLiteral("x")),
                                              doubleArgument(arguments, QStringLiteral("y"))));
    m_platform->button(xButton, down);
}

void InputInjector::scroll(const QVariantMap& arguments) {
    // X has only wheel clicks: whole clicks go out now, the rest waits for the next amount, so
    // slow trackpad scrolling adds up instead of being lost.
    const auto clicks = [](double& remainder, double pixels) {
        if (!std::isfinite(pixels))
            return 0;
        remainder += pixels;
        const double whole = std::trunc(remainder / pixelsPerWheelClick);
        if (std::abs(whole) > maxWheelClicksPerCall) {
            remainder = 0;
            return whole > 0 ? maxWheelClicksPerCall : -maxWheelClicksPerCall;
        }
        remainder -= whole * pixelsPerWheelClick;
        return int(whole);
    };
    const int vertical = clicks(m_scrollRemainderY, doubleArgument(arguments, QStringLiteral("dy")));
    const int horizontal = clicks(m_scrollRemainderX, doubleArgument(arguments, QStringLiteral("dx")));
    if (!m_platform->usable())
        return;
    // A positive amount moves the content towards its end or its right: wheel down (button 5)
    // or wheel right (button 7).
    const auto post = [this](int count, unsigned int towardsStart, unsigned int towardsEnd) {
        for (int i = 0; i < std::abs(count); ++i) {
            m_platform->button(count > 0 ? towardsEnd : towardsStart, true);
            m_platform->button(count > 0 ? towardsEnd : towardsStart, false);
        }
    };
    post(vertical, 4, 5);
    post(horizontal, 6, 7);
}

void InputInjector::key(const QVariantMap& arguments) {
    const qint64 code = integerArgument(arguments, QStringLiteral("code"));
    const bool down = boolArgument(arguments, QStringLiteral("down"));
    // X key codes run from 8 to 255; anything else names no key and is ignored.
    if (code < 8 || code > 255)
        return;
    if (isModifierKey(int(code))) {
        if (down)
            m_modifiersDown.insert(int(code));
        else
            m_modifiersDown.erase(int(code));
    }
    if (m_platform->usable())
        m_platform->key(int(code), down);
}

void InputInjector::type(const QString& text) {
    if (text.isEmpty() || !m_platform->usable())
        return;
    // Typed text is exactly the text: the viewer's held modifiers are lifted while it is typed
    // and pressed again afterwards, so they neither change it nor are changed by it.
    for (const int code : m_modifiersDown)
        m_platform->key(code, false);
    m_pendingText = m_platform->type(text);
    for (const int code : m_modifiersDown)
        m_platform->key(code, true);
    // The rest goes on once the event loop (and every other client) has read what was typed.
    if (!m_pendingText.isEmpty())
        m_resumeTimer.start();
}

} // namespace corvane::native
