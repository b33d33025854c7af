#pragma once

#include <QFuture>
#include <QObject>

#include <functional>

namespace corvane {

class MethodMessenger;

// Start at login, done by the program hosting the application over `corvane/system`. Keeps no
// state of its own besides the preference that records the one-time offer.
class Autostart {
public:
    // Shows the offer over the screen given as context and finishes with the user's answer
    // (true: start at login). The screens provide it, so this module needs no widget.
    using Offer = std::function<QFuture<bool>(QObject* context)>;

    static const QString askedKey; // "autostart_asked"

    // Whether start at login can be used here. False when the native side is missing.
    static QFuture<bool> supported(MethodMessenger* messenger);
    // Whether start at login is on (false without asking when it is not supported).
    static QFuture<bool> enabled(MethodMessenger* messenger);
    // Switches it and finishes with the state afterwards; a refusal of the system fails with
    // MethodCallError (code "autostart").
    static QFuture<bool> set(MethodMessenger* messenger, bool enabled);

    // The one-time offer: asked at most once per user, never when start at login is already on,
    // and not at all when the context has gone by the time the offer would be shown.
    static QFuture<void> askOnce(MethodMessenger* messenger, QObject* context, Offer offer);
};

} // namespace corvane
