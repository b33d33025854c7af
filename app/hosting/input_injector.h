#pragma once

#include <QFuture>
#include <QJsonObject>
#include <QPointF>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>
#include <set>

namespace corvane {

class MethodMessenger;

// Whether asking for the input permission may show the system's own prompt to the user.
enum class PermissionPrompt { silent, ask };

// The application side of input injection: turns the viewer's input messages ("mm", "mb", "ms",
// "k", "tx") into calls on the channel `corvane/input`, which the program hosting the
// application answers by posting real input events. Translates HID key usages into the running
// platform's key codes, counts double and triple clicks and normalises coordinates.
//
// One instance lives as long as the host service, so the click count carries over from one
// session to the next.
class InputInjector {
public:
    // A monotonic time source in milliseconds; tests inject their own to drive click counting.
    using Clock = std::function<std::chrono::milliseconds()>;

    explicit InputInjector(MethodMessenger* messenger, Clock clock = {});

    // Issues at most one channel call for the message and never waits for it; failures of the
    // call are swallowed. A message whose members have the wrong JSON type is dropped before
    // anything is sent or any click state changes.
    void handle(const QJsonObject& message);

    // Hands the native injector the desktop's session that input goes to (Wayland), with the
    // argument map that session's grant gives; detach() ends it.
    void attach(const QVariantMap& target);
    void detach();

    // Releases every mouse button and key this injector pressed and has not released: an X press
    // is server state and would stay held after the session that pressed it ended.
    void releaseAll();

    // Whether the host program may post input events ("isTrusted"). A platform error from the
    // native side counts as false; other failures (no handler for the channel, an unknown
    // method) fail the future with MethodNotImplemented.
    static QFuture<bool> hasPermission(MethodMessenger* messenger, PermissionPrompt prompt);

    // The time between two presses that continue a multiple click, and the largest distance
    // (exclusive) between them in fractions of the screen image.
    static constexpr std::chrono::milliseconds multiClickInterval{450};
    static constexpr double multiClickDistance = 0.01;
    // The longest text "tx" types, in UTF-16 code units.
    static constexpr int maxTextLength = 4096;

private:
    void countClick(int button, QPointF position);
    void invoke(const QString& method, const QVariantMap& arguments);

    MethodMessenger* m_messenger;
    Clock m_clock;

    std::optional<std::chrono::milliseconds> m_lastClickTime; // none before the first press
    QPointF m_lastClickPosition{0, 0};
    int m_lastClickButton = -1;
    int m_clickCount = 1;

    // What is held down now, and where the pointer was last put (a release needs a position).
    std::set<int> m_heldButtons;
    std::set<int> m_heldKeys; // platform key codes
    QPointF m_pointer{0, 0};
};

} // namespace corvane
