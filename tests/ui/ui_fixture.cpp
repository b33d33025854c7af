/*
 * Finds controls in a widget tree, checks that Tab follows reading order, and makes sure a window
 * manager answers on the X display. tabChain collects the controls and readingOrderProblem judges
 * them, both comparing rectangles in the window's coordinates through readsAfter.
 * WindowManager::start() first asks the root window whether a manager is there and launches
 * openbox only if none is, then polls the same check. The destructor therefore has a process to
 * stop only when start() launched one.
 */
#include "ui_fixture.h"

#include <QAbstractButton>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

namespace corvane::test {

QAbstractButton* buttonNamed(QWidget* root, const QString& text) {
    if (!root)
        return nullptr;
    for (auto* button : root->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(root) && (button->text() == text || button->accessibleName() == text))
            return button;
    return nullptr;
}

namespace {

bool takesTab(QWidget* w, QWidget* window) {
    // A widget with a focus proxy is passed over because it hands its focus to another widget,
    // which is judged on its own place in the chain.
    return w->isVisibleTo(window) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy();
}

QRect placeIn(QWidget* w, QWidget* window) {
    return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// b comes after a when it starts on a later row, or on the same row further right.
bool readsAfter(const QRect& a, const QRect& b) {
    // Rows overlap vertically rather than share a top: a spanning 10 to 29 and b spanning 25 to 44
    // are one row, since 25 < 29 and 10 < 44, so the left edges decide.
    const bool sameRow = b.top() < a.bottom() && a.top() < b.bottom();
    return sameRow ? b.left() >= a.left() : b.top() >= a.top();
}

} // namespace

QList<QWidget*> tabChain(QWidget* window) {
    QList<QWidget*> chain;
    QWidget* w = window;
    // Qt's focus chain is a ring that includes the window, so the walk ends on returning to it.
    do {
        if (w != window && takesTab(w, window))
            chain << w;
        w = w->nextInFocusChain();
    } while (w && w != window);
    if (chain.isEmpty())
        return chain;
    // Rotate so that the chain starts with its first control in reading order.
    qsizetype first = 0;
    // Only the starting point moves, never the cyclic order: for C, A, B with A topmost, first
    // becomes 1 and the result is A, B, C. A wrong order thus stays visible to
    // readingOrderProblem.
    for (qsizetype i = 1; i < chain.size(); ++i)
        if (!readsAfter(placeIn(chain[first], window), placeIn(chain[i], window)))
            first = i;
    return chain.mid(first) + chain.mid(0, first);
}

QStringList namesOf(const QList<QWidget*>& widgets) {
    QStringList names;
    for (QWidget* w : widgets) {
        QString name = w->accessibleName();
        if (name.isEmpty())
            if (auto* button = qobject_cast<QAbstractButton*>(w))
                name = button->text();
        names << name;
    }
    return names;
}

QString readingOrderProblem(const QList<QWidget*>& chain) {
    for (qsizetype i = 1; i < chain.size(); ++i) {
        QWidget* window = chain[i]->window();
        if (!readsAfter(placeIn(chain[i - 1], window), placeIn(chain[i], window)))
            return QStringLiteral("Tab goes from \"%1\" back up to \"%2\"")
                .arg(namesOf({chain[i - 1]}).first(), namesOf({chain[i]}).first());
    }
    return {};
}

namespace {

bool windowManagerRunning() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return false;
    xcb_connection_t* c = x11->connection();
    const QByteArray name("_NET_SUPPORTING_WM_CHECK");
    auto atomReply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.constData()), nullptr);
    if (!atomReply)
        return false;
    const xcb_atom_t atom = atomReply->atom;
    std::free(atomReply);
    // The root names a check window, and that window names itself: a window manager that has
    // gone leaves the root's property behind, pointing at a window that no longer exists.
    const auto checkWindowOf = [c, atom](xcb_window_t window) -> std::optional<xcb_window_t> {
        auto reply =
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::optional<xcb_window_t> named;
        if (reply && xcb_get_property_value_length(reply) == 4)
            named = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return named;
    };
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto check = checkWindowOf(root);
    // A stale root property fails here: the query on a vanished window gives no reply, hence
    // nullopt, which differs from check.
    return check && checkWindowOf(*check) == check;
}

} // namespace

WindowManager::WindowManager() = default;

WindowManager::~WindowManager() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool WindowManager::start() {
    if (windowManagerRunning())
        return true;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!m_process.waitForStarted(10000))
        return false;
    // A started process does not yet manage windows, so wait for its announcement.
    return QTest::qWaitFor(windowManagerRunning, 20000);
}

} // namespace corvane::test
