/*
 * Works out which rectangle of an X screen to capture. readScreenLayout asks the X server for the
 * screen size and monitors over a short-lived connection and returns plain values. captureArea
 * then picks from such a layout by arithmetic alone, without touching X.
 */
#include "webrtc/screen_area.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace corvane::webrtc {

QRect captureArea(const QList<Monitor>& monitors, QSize screen) {
    const QRect whole(QPoint(0, 0), screen);
    const Monitor* chosen = nullptr;
    for (const Monitor& monitor : monitors) {
        if (monitor.primary) {
            chosen = &monitor;
            break;
        }
    }
    if (!chosen && !monitors.isEmpty())
        chosen = &monitors.first();
    // A monitor wholly outside the screen intersects to an empty rectangle, which the size test
    // below turns into the whole screen.
    QRect area = chosen ? chosen->area.intersected(whole) : whole;
    if (area.width() < 2 || area.height() < 2)
        area = whole;
    // Clearing the lowest bit rounds down, so 1367 becomes 1366 and the area cannot grow past the
    // screen.
    area.setWidth(area.width() & ~1);
    area.setHeight(area.height() & ~1);
    return area;
}

std::optional<ScreenLayout> readScreenLayout(const QString& displayName) {
    // An empty name is passed as null, for which Xlib reads DISPLAY.
    const QByteArray name = displayName.toLocal8Bit();
    ::Display* display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!display)
        return std::nullopt;
    ScreenLayout layout;
    const int screen = DefaultScreen(display);
    layout.screen = QSize(DisplayWidth(display, screen), DisplayHeight(display, screen));
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // Monitors came with RandR 1.5; an older server has only the screen.
    if (XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        // True limits the list to active monitors.
        XRRMonitorInfo* monitors = XRRGetMonitors(display, RootWindow(display, screen), True, &count);
        for (int i = 0; monitors && i < count; ++i)
            layout.monitors.append(
                {QRect(monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height),
                 monitors[i].primary != 0});
        if (monitors)
            XRRFreeMonitors(monitors);
    }
    XCloseDisplay(display);
    return layout;
}

} // namespace corvane::webrtc
