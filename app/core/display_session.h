#pragma once

#include <QString>

namespace corvane {

// The kind of desktop session this program hosts. It decides how the screen is captured and how
// input is posted: an X server is read and driven directly; a Wayland compositor lets only its
// remote-desktop interfaces (the desktop portal, or GNOME's own) do either.
enum class DisplaySession { x11, wayland };

// The rule, on the values a session sets: the toolkit running on Wayland settles it; else the
// session type the login manager exported ("wayland", "x11"); else a Wayland socket named in
// the environment. An X client under XWayland (Qt on xcb in a Wayland session) is a Wayland host:
// the X server it sees holds only the other X clients, not the desktop.
DisplaySession detectDisplaySession(const QString& sessionType, const QString& waylandDisplay,
                                    const QString& qtPlatform);

// The running process's session: XDG_SESSION_TYPE, WAYLAND_DISPLAY and Qt's platform name
// (QGuiApplication must exist). Decided on the first call and kept; the first call logs it.
DisplaySession runningDisplaySession();

// "X11" or "Wayland", for the diagnostic log.
QString displaySessionName(DisplaySession session);

} // namespace corvane
