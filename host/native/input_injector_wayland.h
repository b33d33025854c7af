#pragma once

#include "input_handler.h"

#include <QDBusMessage>
#include <QPointF>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <deque>
#include <memory>
#include <optional>
#include <set>

namespace corvane::native {

// The native side of `corvane/input` on a Wayland desktop: every input call becomes a call on the
// compositor's remote-desktop session that the application started for the hosted session (the
// XDG portal's, or GNOME's own) and hands over with "attach". Without a session input goes
// nowhere. Held buttons and keys are released at "detach", and when another session attaches.
class WaylandInputInjector : public InputHandler {
public:
    WaylandInputInjector();
    ~WaylandInputInjector() override;

    MethodResult handle(const QString& method, const QVariantMap& arguments) override;

    // A compositor without a seat makes its virtual devices when a session's first key and first
    // pointer event arrive, and drops those two: each session starts with a harmless pair, and
    // input waits this long behind it.
    static constexpr int warmUpMs = 300;

    const std::set<int>& buttonsDown() const { return m_buttonsDown; }
    const std::set<int>& keysDown() const { return m_keysDown; }

private:
    enum class Backend { portal, mutter };
    struct Target {
        Backend backend = Backend::portal;
        QString session;
        QString stream; // GNOME: the stream's object
        quint32 node = 0;
        int width = 0;
        int height = 0;
    };
    struct Deferred {
        QString method;
        QVariantMap arguments;
    };

    void post(const QString& method, const QVariantMap& arguments);
    void attach(const QVariantMap& arguments);
    void detach();
    bool isTrusted() const;
    void moveTo(const QVariantMap& arguments);
    void mouseButton(const QVariantMap& arguments);
    void scroll(const QVariantMap& arguments);
    void key(const QVariantMap& arguments);
    void type(const QString& text);

    // The session's calls, named as the portal names them; the GNOME interface takes the same
    // values without the session and options arguments.
    void pointerMotionAbsolute(double x, double y);
    void pointerMotionRelative(double dx, double dy);
    void pointerButton(int code, bool down);
    void pointerAxis(double dx, double dy);
    void keyboardKeycode(int code, bool down);
    void keyboardKeysym(unsigned long sym, bool down);
    void send(const QString& method, QVariantList arguments);
    void sendNext();

    std::optional<Target> m_target;
    std::set<int> m_buttonsDown; // Linux button codes
    std::set<int> m_keysDown;    // Linux key codes
    QPointF m_pointer;
    bool m_lastWasReturn = false;
    std::deque<Deferred> m_deferred;
    QTimer m_warmUp;
    // Calls wait for the previous one's answer: the portal handles each call on a thread of its
    // own, so calls sent back to back can overtake each other (a key before its modifier).
    std::deque<QDBusMessage> m_outgoing;
    bool m_inFlight = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace corvane::native
