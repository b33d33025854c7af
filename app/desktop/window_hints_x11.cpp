// X11 window hints through xcb: the EWMH calls Qt has no API for.
#include "desktop/session_window.h"

#include "core/error.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace corvane::window_hints {
namespace {

xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        throw Error(QStringLiteral("nessuna connessione X11"));
    return x11->connection();
}

xcb_atom_t atom(xcb_connection_t* c, const QByteArray& name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    if (!reply)
        throw Error(QStringLiteral("atomo X11 %1 non disponibile").arg(QString::fromLatin1(name)));
    return reply->atom;
}

xcb_window_t nativeWindow(QWidget* window) {
    if (!window || !window->windowHandle() || !window->winId())
        throw Error(QStringLiteral("la finestra non esiste ancora"));
    return static_cast<xcb_window_t>(window->winId());
}

xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t window) {
    auto cookie = xcb_get_geometry(c, window);
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> reply(
        xcb_get_geometry_reply(c, cookie, nullptr), &std::free);
    if (!reply)
        throw Error(QStringLiteral("geometria della finestra non leggibile"));
    return reply->root;
}

} // namespace

void setOnAllWorkspaces(QWidget* window, bool on) {
    xcb_connection_t* c = connection();
    const xcb_window_t w = nativeWindow(window);
    const xcb_atom_t wmState = atom(c, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(c, "_NET_WM_STATE_STICKY");
    // A mapped window asks the window manager (EWMH _NET_WM_STATE client message to the root);
    // 1 adds the state, 0 removes it; source 1 is a normal application.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = wmState;
    event.data.data32[0] = on ? 1 : 0;
    event.data.data32[1] = sticky;
    event.data.data32[2] = 0;
    event.data.data32[3] = 1;
    xcb_send_event(c, 0, rootOf(c, w),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // And every workspace by number, for window managers that go by _NET_WM_DESKTOP.
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    if (on) {
        xcb_client_message_event_t all{};
        all.response_type = XCB_CLIENT_MESSAGE;
        all.format = 32;
        all.window = w;
        all.type = desktop;
        all.data.data32[0] = 0xFFFFFFFF;
        all.data.data32[1] = 1;
        xcb_send_event(c, 0, rootOf(c, w),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&all));
    }
    xcb_flush(c);
}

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
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == wanted)
            return true;
    return false;
}

} // namespace corvane::window_hints
