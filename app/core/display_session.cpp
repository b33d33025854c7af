/*
 * Decides whether the desktop session is Wayland or X11. The decision itself depends only on the
 * strings passed in; the running program supplies them from its environment and Qt, then keeps the
 * answer.
 */
#include "core/display_session.h"

#include "core/log.h"

#include <QGuiApplication>

namespace corvane {

DisplaySession detectDisplaySession(const QString& sessionType, const QString& waylandDisplay,
                                    const QString& qtPlatform) {
    // Qt's own platform outranks the session type; the prefix also matches "wayland-egl".
    if (qtPlatform.startsWith(QLatin1StringView("wayland")))
        return DisplaySession::wayland;
    const QString type = sessionType.trimmed().toLower();
    if (type == u"wayland")
        return DisplaySession::wayland;
    if (type == u"x11")
        return DisplaySession::x11;
    // Reached when the type is empty or something else, such as "tty".
    return waylandDisplay.trimmed().isEmpty() ? DisplaySession::x11 : DisplaySession::wayland;
}

DisplaySession runningDisplaySession() {
    // Initialized once, so the line is logged once and later environment changes go unnoticed.
    // Call it after QGuiApplication exists, since the platform name is empty before.
    static const DisplaySession session = [] {
        const QString platform = QGuiApplication::platformName();
        const DisplaySession detected = detectDisplaySession(
            qEnvironmentVariable("XDG_SESSION_TYPE"), qEnvironmentVariable("WAYLAND_DISPLAY"), platform);
        log(QStringLiteral("desktop session %1 (Qt platform %2): %3")
                .arg(displaySessionName(detected), platform.isEmpty() ? QStringLiteral("none") : platform,
                     detected == DisplaySession::wayland
                         ? QStringLiteral("screen through PipeWire, input through the remote-desktop portal")
                         : QStringLiteral("screen through ximagesrc, input through XTest")));
        return detected;
    }();
    return session;
}

QString displaySessionName(DisplaySession session) {
    return session == DisplaySession::wayland ? QStringLiteral("Wayland") : QStringLiteral("X11");
}

} // namespace corvane
