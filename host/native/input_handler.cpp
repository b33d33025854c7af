/*
 * Builds the input injector matching the desktop session; the caller owns it.
 */
#include "input_handler.h"

#include "input_injector.h"
#include "input_injector_wayland.h"

namespace corvane::native {

std::unique_ptr<InputHandler> makeInputHandler(DisplaySession session) {
    if (session == DisplaySession::wayland)
        return std::make_unique<WaylandInputInjector>();
    // Any session value other than wayland ends here.
    return std::make_unique<InputInjector>();
}

} // namespace corvane::native
