#pragma once

#include <QFuture>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace corvane {

// The geometry and decorations of the application's one window: the normal window, and the small
// floating panel (no title bar, not resizable, above other windows, on every workspace, in the
// top-right corner of the primary display) while this computer is being assisted. Process-wide:
// one window, two values (inPanel, normalBounds). Every step after init is guarded: a failure is
// logged and the next step still runs.
class SessionWindow {
public:
    static constexpr QSize normalMinimum{420, 560};
    static constexpr QSize defaultSize{1100, 720};
    static constexpr QSize panelSize{380, 212};
    static constexpr QSize panelChatSize{380, 560};
    static constexpr int panelMargin = 16;

    // Prepares `window` (1100 × 720 centred, at least 420 × 560, titled "Corvane"), shows it and
    // gives it the focus. Later operations act on this window.
    static QFuture<void> init(QWidget* window);
    // The panel and back. Each finishes once the window rests where it was asked to be: a window
    // manager that answers late with an older geometry is asked again (for a few seconds at most).
    static QFuture<void> toPanel();
    static QFuture<void> toNormal();
    // The panel's height for the chat, keeping its top-right corner.
    static void setPanelChat(bool open);
    // The user moves or resizes the window: the geometry a step asked for is no longer held.
    static void userTakesOver();
    static void restorePanel();
    static void minimize();
    static QFuture<void> bringToFront();

    // The panel's rectangle: top-right corner of the primary display's visible area, 16 from
    // its top and right edges.
    static QRect panelBounds();
    // The same rule for a given visible area (or, when that is empty, the full screen).
    static QRect panelBounds(const QRect& available, const QRect& full = {});

    // Runs the step; a failure is written to the log and swallowed.
    static void tryStep(const std::function<void()>& step);

    static bool inPanel();
    static std::optional<QRect> normalBounds();
    static QWidget* window();
    // Forgets the window and both values (tests play several windows in one process).
    static void reset();
};

// The window hints Qt has no call for, on the running window system. Throws when the system
// cannot do it (no X11 connection, for example).
namespace window_hints {
// Asks the window manager to add or remove one _NET_WM_STATE of a mapped window.
void setState(QWidget* window, const QString& state, bool on);
// Visible on all workspaces (_NET_WM_STATE_STICKY on X11).
void setOnAllWorkspaces(QWidget* window, bool on);
// Whether the window is on every workspace (sticky, or on workspace 0xFFFFFFFF).
bool isOnAllWorkspaces(QWidget* window);
// Un-minimises the window without activating it; false when the window manager cannot.
bool restoreWithoutFocus(QWidget* window);
// Keeps the window manager from giving the window the focus when it is mapped again.
void showWithoutFocus(QWidget* window);
// Whether the window manager lists `atom` (for example "_NET_WM_STATE_ABOVE") in the window's
// state. For tests and diagnostics.
bool hasState(QWidget* window, const QString& atom);
} // namespace window_hints

} // namespace corvane
