// X11 window hints through xcb: the EWMH calls Qt has no API for.
#include "desktop/session_window.h"

#include "core/error.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace corvane::window_hints {
namespace {

// Throws when there is no application object yet or when Qt runs on another platform than X11, so
// the functions built on it can throw too.
xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        throw Error(QStringLiteral("nessuna connessione X11"));
    return x11->connection();
}

// Asks the server for the number of a name, waiting for the reply. The 0 means the atom is created
// if it does not exist, so an unknown name still gives a usable number. xcb allocates replies with
// malloc, hence std::free as the deleter here and below.
xcb_atom_t atom(xcb_connection_t* c, const QByteArray& name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    if (!reply)
        throw Error(QStringLiteral("atomo X11 %1 non disponibile").arg(QString::fromLatin1(name)));
    return reply->atom;
}

xcb_window_t nativeWindow(QWidget* window) {
    // The order matters: winId() would create a native window for a widget that has none, so
    // windowHandle() is tested first.
    if (!window || !window->windowHandle() || !window->winId())
        throw Error(QStringLiteral("la finestra non esiste ancora"));
    return static_cast<xcb_window_t>(window->winId());
}

// The geometry reply also names the root of the window's own screen, which is where requests to
// the window manager must be sent.
xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t window) {
    auto cookie = xcb_get_geometry(c, window);
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> reply(
        xcb_get_geometry_reply(c, cookie, nullptr), &std::free);
    if (!reply)
        throw Error(QStringLiteral("geometria della finestra non leggibile"));
    return reply->root;
}

// Used both to request every workspace and to recognise that state when reading it back.
constexpr uint32_t allDesktops = 0xFFFFFFFF;

// Reads one 32-bit number from a property. A missing property comes back with format 0 and one of
// another type with no value, so both give nullopt, as does a failed request.
std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    auto cookie = xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

} // namespace

// Only sends a request: the window manager applies it in its own time, so hasState() called right
// afterwards may still give the old answer.
void setState(QWidget* window, const QString& state, bool on) {
    xcb_connection_t* c = connection();
    const xcb_window_t w = nativeWindow(window);
    // A mapped window asks the window manager (EWMH _NET_WM_STATE client message to the root);
    // 1 adds the state, 0 removes it; source 1 is a normal application.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom(c, "_NET_WM_STATE");
    event.data.data32[0] = on ? 1 : 0;
    event.data.data32[1] = atom(c, state.toLatin1());
    // A message can change two states at once; 0 means there is no second one.
    event.data.data32[2] = 0;
    event.data.data32[3] = 1;
    // The window manager listens on the root with these two masks; without them the event would
    // not reach it.
    xcb_send_event(c, 0, rootOf(c, w),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // xcb buffers requests, so without a flush the message could wait until something else is
    // sent.
    xcb_flush(c);
}

void setOnAllWorkspaces(QWidget* window, bool on) {
    setState(window, QStringLiteral("_NET_WM_STATE_STICKY"), on);
    xcb_connection_t* c = connection();
    const xcb_window_t w = nativeWindow(window);
    // And by workspace number, for window managers without the sticky state (openbox):
    // 0xFFFFFFFF is every workspace; off goes back to the current one.
    const xcb_window_t root = rootOf(c, w);
    xcb_client_message_event_t desktop{};
    desktop.response_type = XCB_CLIENT_MESSAGE;
    desktop.format = 32;
    desktop.window = w;
    desktop.type = atom(c, "_NET_WM_DESKTOP");
    // Switching off needs a definite workspace number. If the current one is 2, the window is sent
    // to 2; if it cannot be read, to 0, the first.
    desktop.data.data32[0] =
        on ? allDesktops : cardinal(c, root, atom(c, "_NET_CURRENT_DESKTOP")).value_or(0);
    desktop.data.data32[1] = 1;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&desktop));
    xcb_flush(c);
}

// Looks for the name in the list of states kept on the window, reading at most 64 atoms. A window
// without the property gives false.
bool hasState(QWidget* window, const QString& name) {
    xcb_connection_t* c = connection();
    const xcb_window_t w = nativeWindow(window);
    const xcb_atom_t wanted = atom(c, name.toLatin1());
    auto cookie = xcb_get_property(c, 0, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    if (!reply || reply->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes and an atom takes four: 12 bytes are 3 states.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == wanted)
            return true;
    return false;
}

} // namespace corvane::window_hints

namespace corvane::window_hints {

// Accepts either of the two marks setOnAllWorkspaces() asks for, since a window manager may honour
// only one. An unreadable workspace number is an empty optional, which never equals allDesktops.
bool isOnAllWorkspaces(QWidget* window) {
    if (hasState(window, QStringLiteral("_NET_WM_STATE_STICKY")))
        return true;
    xcb_connection_t* c = connection();
    return cardinal(c, nativeWindow(window), atom(c, "_NET_WM_DESKTOP")) == allDesktops;
}

bool restoreWithoutFocus(QWidget* window) {
    // Un-minimising through the window manager's state (ICCCM's map request makes openbox, for
    // one, activate the window): remove _NET_WM_STATE_HIDDEN. False when the manager does not
    // list that state as supported.
    xcb_connection_t* c = connection();
    const xcb_window_t w = nativeWindow(window);
    const xcb_window_t root = rootOf(c, w);
    const xcb_atom_t hidden = atom(c, "_NET_WM_STATE_HIDDEN");
    // The window manager publishes what it supports as a list of atoms on the root window. If it
    // cannot be read, `supported` stays false and nothing is sent, so the caller can restore the
    // window another way.
    auto cookie = xcb_get_property(c, 0, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    bool supported = false;
    if (reply && reply->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i)
            supported = supported || atoms[i] == hidden;
    }
    if (!supported)
        return false;
    // The user time must be 0 before the request goes out, because the window manager looks at it
    // when it brings the window back.
    showWithoutFocus(window);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atom(c, "_NET_WM_STATE");
    event.data.data32[0] = 0; // remove
    event.data.data32[1] = hidden;
    event.data.data32[3] = 1;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    return true;
}

// Only writes the user time; it does not map the window, so it has to run before whatever does.
void showWithoutFocus(QWidget* window) {
    // A user time of 0 tells the window manager not to give the window the focus when it maps it
    // (Qt does this only at the first show). Qt may keep the time on a helper window.
    xcb_connection_t* c = connection();
    const xcb_window_t w = nativeWindow(window);
    const xcb_atom_t userTime = atom(c, "_NET_WM_USER_TIME");
    const uint32_t zero = 0;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, userTime, XCB_ATOM_CARDINAL, 32, 1, &zero);
    auto cookie = xcb_get_property(c, 0, w, atom(c, "_NET_WM_USER_TIME_WINDOW"), XCB_ATOM_WINDOW, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    // When the window names a helper, window managers read the time there, so the 0 is written to
    // both. Without a helper the first write is enough.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) == 4) {
        const xcb_window_t helper = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, helper, userTime, XCB_ATOM_CARDINAL, 32, 1, &zero);
    }
    xcb_flush(c);
}

} // namespace corvane::window_hints
