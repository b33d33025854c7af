#pragma once

#include "core/display_session.h"
#include "core/method_channel.h"

#include <QVariantMap>

#include <memory>

namespace corvane::native {

// What answers `corvane/input`: one implementation per kind of desktop session, chosen when the
// main window is made. Runs on the main thread, one call at a time, in call order.
class InputHandler {
public:
    virtual ~InputHandler() = default;
    virtual MethodResult handle(const QString& method, const QVariantMap& arguments) = 0;
};

// The injector for the session: XTest on an X server, the compositor's remote-desktop session on
// Wayland.
std::unique_ptr<InputHandler> makeInputHandler(DisplaySession session);

} // namespace corvane::native
