#include "desktop/session_window.h"

#include "core/error.h"
#include "core/log.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <exception>

namespace corvane {
namespace {

struct State {
    QPointer<QWidget> window;
    bool inPanel = false;
    std::optional<QRect> normalBounds;
    bool resizable = true;
};

State& state() {
    static State s;
    return s;
}

QWidget& requireWindow() {
    if (!state().window)
        throw Error(QStringLiteral("nessuna finestra"));
    return *state().window;
}

QString describe(const QRect& r) {
    return QStringLiteral("%1,%2 %3×%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Frameless and above others, or the ordinary window. The flags go straight to the platform window
// so the window stays mapped (QWidget::setWindowFlags would hide it and make a new one).
void setFlag(QWidget& window, Qt::WindowType flag, bool on) {
    Qt::WindowFlags flags = window.windowFlags();
    flags.setFlag(flag, on);
    if (flags == window.windowFlags())
        return;
    window.overrideWindowFlags(flags);
    if (QWindow* handle = window.windowHandle())
        handle->setFlags(flags);
}

void setBounds(QWidget& window, const QRect& bounds) {
    if (!state().resizable) {
        // Not resizable: the size is fixed at whatever the window is set to.
        window.setMinimumSize(window.minimumSize().boundedTo(bounds.size()));
        window.setMaximumSize(bounds.size());
    }
    window.setGeometry(bounds);
}

void restoreIfMinimized(QWidget& window) {
    if (window.isMinimized())
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
}

// Un-minimises without taking the focus from the application in use, where the window manager
// allows it; otherwise the ordinary way.
void restoreWithoutFocus(QWidget& window) {
    if (!window.isMinimized())
        return;
    bool done = false;
    try {
        done = window_hints::restoreWithoutFocus(&window);
    } catch (const Error&) {
        // No window-manager hints here: restore the ordinary way.
    }
    if (!done)
        restoreIfMinimized(window);
}

void centre(QWidget& window, const QSize& size) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
    QRect r(QPoint(0, 0), size);
    r.moveCenter(area.center());
    window.setGeometry(r);
}

} // namespace

QFuture<void> SessionWindow::init(QWidget* window) {
    state().window = window;
    window->setWindowTitle(QStringLiteral("Corvane"));
    window->setMinimumSize(normalMinimum);
    centre(*window, defaultSize);
    window->show();
    window->raise();
    window->activateWindow();
    return QtFuture::makeReadyFuture();
}

void SessionWindow::tryStep(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        log(QStringLiteral("finestra, passaggio non riuscito: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        log(QStringLiteral("finestra, passaggio non riuscito: errore sconosciuto"));
    }
}

QRect SessionWindow::panelBounds(const QRect& available, const QRect& full) {
    const QPoint origin = available.isValid() ? available.topLeft() : QPoint(0, 0);
    const int width = available.isValid() ? available.width() : full.width();
    return {origin.x() + width - panelSize.width() - panelMargin, origin.y() + panelMargin, panelSize.width(),
            panelSize.height()};
}

QRect SessionWindow::panelBounds() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        throw Error(QStringLiteral("nessuno schermo"));
    return panelBounds(screen->availableGeometry(), screen->geometry());
}

QFuture<void> SessionWindow::toPanel() {
    State& s = state();
    if (s.inPanel)
        return QtFuture::makeReadyFuture();
    s.inPanel = true;
    tryStep([&] { s.normalBounds = requireWindow().geometry(); });
    tryStep([] { restoreWithoutFocus(requireWindow()); });
    tryStep([] { setFlag(requireWindow(), Qt::FramelessWindowHint, true); });
    tryStep([] { requireWindow().setMinimumSize(panelSize); });
    tryStep([&] {
        QWidget& w = requireWindow();
        s.resizable = false;
        w.setMaximumSize(w.size().expandedTo(w.minimumSize()));
    });
    tryStep([] { setBounds(requireWindow(), panelBounds()); });
    tryStep([] {
        // Qt sends the state with the flag; asked again directly, as a window manager busy
        // taking the frame off can miss the first request.
        setFlag(requireWindow(), Qt::WindowStaysOnTopHint, true);
        window_hints::setState(&requireWindow(), QStringLiteral("_NET_WM_STATE_ABOVE"), true);
    });
    tryStep([] { window_hints::setOnAllWorkspaces(&requireWindow(), true); });
    tryStep([] {
        QWidget& w = requireWindow();
        w.setAttribute(Qt::WA_ShowWithoutActivating, true);
        w.show();
    });
    tryStep([] { log(QStringLiteral("pannello %1").arg(describe(requireWindow().geometry()))); });
    return QtFuture::makeReadyFuture();
}

QFuture<void> SessionWindow::toNormal() {
    State& s = state();
    if (!s.inPanel)
        return QtFuture::makeReadyFuture();
    s.inPanel = false;
    tryStep([] { window_hints::setOnAllWorkspaces(&requireWindow(), false); });
    tryStep([] {
        setFlag(requireWindow(), Qt::WindowStaysOnTopHint, false);
        window_hints::setState(&requireWindow(), QStringLiteral("_NET_WM_STATE_ABOVE"), false);
    });
    tryStep([] {
        QWidget& w = requireWindow();
        setFlag(w, Qt::FramelessWindowHint, false);
        w.setAttribute(Qt::WA_ShowWithoutActivating, false);
    });
    tryStep([&] {
        s.resizable = true;
        requireWindow().setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    });
    tryStep([] { requireWindow().setMinimumSize(normalMinimum); });
    tryStep([&] {
        QWidget& w = requireWindow();
        if (s.normalBounds && s.normalBounds->width() >= normalMinimum.width())
            w.setGeometry(*s.normalBounds);
        else
            centre(w, defaultSize);
    });
    return QtFuture::makeReadyFuture();
}

void SessionWindow::setPanelChat(bool open) {
    if (!state().inPanel)
        return;
    tryStep([open] {
        QWidget& w = requireWindow();
        const QSize size = open ? panelChatSize : panelSize;
        const QRect old = w.geometry();
        setBounds(w, QRect(old.x() + old.width() - size.width(), old.y(), size.width(), size.height()));
    });
}

void SessionWindow::restorePanel() {
    if (!state().inPanel)
        return;
    tryStep([] {
        QWidget& w = requireWindow();
        restoreWithoutFocus(w);
        w.setAttribute(Qt::WA_ShowWithoutActivating, true);
        w.show();
    });
}

void SessionWindow::minimize() {
    tryStep([] { requireWindow().showMinimized(); });
}

QFuture<void> SessionWindow::bringToFront() {
    tryStep([] {
        QWidget& w = requireWindow();
        restoreIfMinimized(w);
        w.show();
        w.raise();
        w.activateWindow();
    });
    return QtFuture::makeReadyFuture();
}

bool SessionWindow::inPanel() {
    return state().inPanel;
}

std::optional<QRect> SessionWindow::normalBounds() {
    return state().normalBounds;
}

QWidget* SessionWindow::window() {
    return state().window;
}

void SessionWindow::reset() {
    state() = State{};
}

} // namespace corvane
