#pragma once

#include "core/method_channel.h"
#include "input_handler.h"

#include <QTimer>
#include <QVariantMap>

#include <deque>
#include <memory>
#include <set>

namespace corvane::native {

// The native side of `corvane/input` on an X server (XTest): posts real pointer, button, wheel, key and text
// events on the display the program runs on. One instance lives as long as the main window; the buttons and
// modifier keys it holds down stay held across sessions.
class InputInjector : public InputHandler {
public:
    // Connects to the display of the running Qt application (or $DISPLAY). Without a display
    // every call is answered and does nothing, and "isTrusted" answers false.
    InputInjector();
    ~InputInjector() override;
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Answers one call of the channel; runs on the main thread, one call at a time.
    MethodResult handle(const QString& method, const QVariantMap& arguments) override;

    // A wheel click is worth this many of the viewer's logical pixels: about what a toolkit
    // scrolls for one click (three lines).
    static constexpr double pixelsPerWheelClick = 50;
    // At most this many wheel clicks come out of one "scroll" call; a larger amount is cut to it.
    static constexpr int maxWheelClicksPerCall = 100;
    // A text with more distinct characters outside the keyboard map than there are spare key
    // codes is typed in parts this far apart, so the receiving clients can read each part
    // before its key codes change meaning.
    static constexpr int textPauseMs = 300;

    // The mouse buttons held, as the "button" numbers received (0 left, 1 right, 2 middle).
    const std::set<int>& buttonsDown() const { return m_buttonsDown; }
    // The modifier keys held, as key codes.
    const std::set<int>& modifiersDown() const { return m_modifiersDown; }

private:
    class Platform;
    struct Deferred {
        QString method;
        QVariantMap arguments;
    };

    void post(const QString& method, const QVariantMap& arguments);
    void resumeTyping();
    bool isTrusted() const;
    void mouseMove(const QVariantMap& arguments);
    void mouseButton(const QVariantMap& arguments);
    void scroll(const QVariantMap& arguments);
    void key(const QVariantMap& arguments);
    void type(const QString& text);

    std::unique_ptr<Platform> m_platform;
    std::set<int> m_buttonsDown;
    std::set<int> m_modifiersDown;
    // Pixel amounts not yet worth a whole wheel click, per axis.
    double m_scrollRemainderX = 0;
    double m_scrollRemainderY = 0;
    // The part of a text still to type, and the calls that came in meanwhile.
    QString m_pendingText;
    std::deque<Deferred> m_deferred;
    QTimer m_resumeTimer;
};

} // namespace corvane::native
