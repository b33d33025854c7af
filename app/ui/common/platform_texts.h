#pragma once

#include "core/display_session.h"

#include <QString>

namespace corvane {

// What the screens say about the host's own system where the words depend on it: the macOS
// texts name settings that a Linux desktop does not have.

// Why the technician cannot use mouse and keyboard here: the home page's warning, the session
// panel's button (which checks again), and whether a settings page can help.
struct ControlUnavailableTexts {
    QString warning;
    QString panelButton;
    bool offersSettings = false;
};
ControlUnavailableTexts controlUnavailableTexts(DisplaySession session);

// The autostart section's line when start at login is not available.
QString autostartUnavailableText();

} // namespace corvane
