#include "desktop/session_window.h"

#include "core/async.h"
#include "core/error.h"
#include "core/log.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <exception>

namespace corvane {
namespace {

// A window manager answers a change of decorations with a geometry of its own, at times after the
// one just asked for: openbox, given the frame back or taking it away, can re-apply the window's
// previous rectangle after the new one (and then enforce the new minimum on it). So a step holds
// its geometry until the window system's reports have been quiet for a moment: a window found
// elsewhere then is asked again, a few times at most. The hold ends once the window rests where it
// was asked to be, after a few seconds at most, or when a later step or the user takes over.
class GeometryHold : public QObject {
public:
    static constexpr int holdMs = 3000;
    static constexpr int quietMs = 100;
    // Without any report, the window is taken to rest after this long.
    static constexpr int answerMs = 400;
    static constexpr int maxCorrections = 3;

    GeometryHold(QWidget& window, const QRect& to) : QObject(&window), m_window(&window), m_to(to) {
        m_age.start();
        m_quiet.setSingleShot(true);
        m_quiet.setInterval(quietMs);
        connect(&m_quiet, &QTimer::timeout, this, &GeometryHold::check);
        QTimer::singleShot(holdMs, this, [this] { deleteLater(); });
        window.installEventFilter(this);
        m_quiet.start();
    }
    ~GeometryHold() override { m_done.finish(); }

    QFuture<void> done() const { return m_done.future(); }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
            m_answered = true;
            m_quiet.start();
        }
        return false;
    }

private:
    void check() {
        if (!m_window || m_window->isMinimized() || m_corrections >= maxCorrections) {
            deleteLater();
            return;
        }
        if (m_window->geometry() == m_to) {
            if (m_answered || m_age.elapsed() >= answerMs)
                deleteLater();
            else
                m_quiet.start();
            return;
        }
        ++m_corrections;
        const QRect now = m_window->geometry();
        log(QStringLiteral("window: the window manager left the window at %1,%2 %3x%4; asking again")
                .arg(now.x())
                .arg(now.y())
                .arg(now.width())
                .arg(now.height()));
        m_answered = false;
        m_window->setGeometry(m_to);
        m_quiet.start();
    }

    QPointer<QWidget> m_window;
    const QRect m_to;
    QElapsedTimer m_age;
    QTimer m_quiet;
    bool m_answered = false;
    int m_corrections = 0;
    Completer<void> m_done;
};

struct State {
    QPointer<QWidget> window;
    bool inPanel = false;
    std::optional<QRect> normalBounds;
    bool resizable = true;
    QPointer<GeometryHold> hold;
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

// Keeps `to` against a window manager's late answers (GeometryHold); ends an earlier hold.
void hold(QWidget& window, const QRect& to) {
    delete state().hold;
    state().hold = new GeometryHold(window, to);
}

// The end of the current hold, or now when there is none.
QFuture<void> settled() {
    return state().hold ? state().hold->done() : QtFuture::makeReadyFuture();
}

void setBounds(QWidget& window, const QRect& bounds) {
    if (!state().resizable) {
        // Not resizable: the size is fixed at whatever the window is set to.
        window.setMinimumSize(window.minimumSize().boundedTo(bounds.size()));
        window.setMaximumSize(bounds.size());
    }
    window.setGeometry(bounds);
    hold(window, bounds);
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

QRect centred(const QWidget& window, const QSize& size) {
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
    QRect r(QPoint(0, 0), size);
    r.moveCenter(area.center());
    return r;
}

void centre(QWidget& window, const QSize& size) {
    window.setGeometry(centred(window, size));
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
    return settled();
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
        const QRect to = s.normalBounds && s.normalBounds->width() >= normalMinimum.width()
                             ? *s.normalBounds
                             : centred(w, defaultSize);
        w.setGeometry(to);
        hold(w, to);
    });
    return settled();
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

void SessionWindow::userTakesOver() {
    delete state().hold;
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
    delete state().hold;
    state() = State{};
}

} // namespace corvane
