#pragma once

#include <QList>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace corvane::webrtc {

// One monitor of an X screen as XRandR reports it.
struct Monitor {
    QRect area;
    bool primary = false;
};

// The part of the X screen a host shares: the primary monitor, or the first one listed when none
// is marked primary (the rule Qt follows for its primary screen, on which input is placed), clipped
// to the screen and cut to even sizes for the encoder's 4:2:0 picture. The whole screen when no
// monitor is known or the chosen one lies off the screen.
QRect captureArea(const QList<Monitor>& monitors, QSize screen);

// The monitors of the display's default screen and the screen's size, read through XRandR.
// Nothing when the display cannot be opened.
struct ScreenLayout {
    QSize screen;
    QList<Monitor> monitors;
};
std::optional<ScreenLayout> readScreenLayout(const QString& displayName);

} // namespace corvane::webrtc
