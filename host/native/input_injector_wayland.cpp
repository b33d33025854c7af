#include "input_injector_wayland.h"

#include "channel_arguments.h"
#include "key_syms.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>

namespace corvane::native {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString mutterService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString mutterSessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");

// The application sends X key codes: Linux input event codes shifted by 8.
constexpr int xKeyCodeOffset = 8;

// GNOME's axis flag that ends a scroll gesture (a toolkit then stops kinetic scrolling).
constexpr uint mutterAxisFinish = 1;

bool serviceOffered(const QString& name) {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    if (bus->isServiceRegistered(name).value())
        return true;
    const QDBusReply<QStringList> activatable = bus->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(name);
}

// The compositor finds a key sym only among its layout's keys, which carry the legacy key syms
// (EuroSign, not U+20AC's Unicode key sym): the legacy one wherever it exists.
unsigned long waylandKeySymFor(char32_t codePoint) {
    const unsigned long sym = keySymFor(codePoint);
    if (sym == 0 || codePoint < 0x20)
        return sym;
    const xkb_keysym_t legacy = xkb_utf32_to_keysym(codePoint);
    return legacy != XKB_KEY_NoSymbol ? legacy : sym;
}

} // namespace

WaylandInputInjector::WaylandInputInjector() {
    m_warmUp.setSingleShot(true);
    m_warmUp.setInterval(warmUpMs);
    QObject::connect(&m_warmUp, &QTimer::timeout, [this] {
        while (!m_deferred.empty() && !m_warmUp.isActive()) {
            const Deferred next = m_deferred.front();
            m_deferred.pop_front();
            post(next.method, next.arguments);
        }
    });
}

WaylandInputInjector::~WaylandInputInjector() {
    detach();
    // The releases must still reach the desktop: what waits goes out without waiting now.
    for (const QDBusMessage& message : m_outgoing)
        QDBusConnection::sessionBus().send(message);
}

MethodResult WaylandInputInjector::handle(const QString& method, const QVariantMap& arguments) {
    if (method == QLatin1StringView("isTrusted"))
        return MethodResult::success(isTrusted());
    static const QStringList known{QStringLiteral("mouseMove"), QStringLiteral("mouseButton"),
                                   QStringLiteral("scroll"),    QStringLiteral("key"),
                                   QStringLiteral("text"),      QStringLiteral("attach"),
                                   QStringLiteral("detach")};
    if (!known.contains(method))
        return MethodResult::notImplemented();
    // Input that comes while the session's devices are being made waits behind them, in order.
    if (m_warmUp.isActive() || !m_deferred.empty())
        m_deferred.push_back({method, arguments});
    else
        post(method, arguments);
    return MethodResult::success();
}

void WaylandInputInjector::post(const QString& method, const QVariantMap& arguments) {
    if (method == QLatin1StringView("attach"))
        attach(arguments);
    else if (method == QLatin1StringView("detach"))
        detach();
    else if (method == QLatin1StringView("mouseMove"))
        moveTo(arguments);
    else if (method == QLatin1StringView("mouseButton"))
        mouseButton(arguments);
    else if (method == QLatin1StringView("scroll"))
        scroll(arguments);
    else if (method == QLatin1StringView("key"))
        key(arguments);
    else if (method == QLatin1StringView("text"))
        type(stringArgument(arguments, QStringLiteral("text")));
}

void WaylandInputInjector::attach(const QVariantMap& arguments) {
    detach();
    Target target;
    target.backend =
        stringArgument(arguments, QStringLiteral("backend")) == u"mutter" ? Backend::mutter : Backend::portal;
    target.session = stringArgument(arguments, QStringLiteral("session"));
    target.stream = stringArgument(arguments, QStringLiteral("stream"));
    target.node = quint32(integerArgument(arguments, QStringLiteral("node")));
    target.width = int(integerArgument(arguments, QStringLiteral("width")));
    target.height = int(integerArgument(arguments, QStringLiteral("height")));
    if (target.session.isEmpty() || target.width < 1 || target.height < 1)
        return;
    m_target = target;
    // Makes the session's virtual keyboard and pointer exist; neither event changes anything.
    keyboardKeycode(KEY_LEFTSHIFT, true);
    keyboardKeycode(KEY_LEFTSHIFT, false);
    pointerMotionRelative(0, 0);
    m_warmUp.start();
}

void WaylandInputInjector::detach() {
    if (!m_target)
        return;
    // What this session holds must not stay held on the desktop after it.
    for (const int code : std::set<int>(m_keysDown))
        keyboardKeycode(code, false);
    for (const int code : std::set<int>(m_buttonsDown))
        pointerButton(code, false);
    m_keysDown.clear();
    m_buttonsDown.clear();
    m_target.reset();
}

bool WaylandInputInjector::isTrusted() const {
    // The permission is the desktop's remote-desktop interface: the person grants each session
    // in its dialog.
    if (m_target)
        return true;
    return serviceOffered(portalService) || serviceOffered(mutterService);
}

void WaylandInputInjector::moveTo(const QVariantMap& arguments) {
    if (!m_target)
        return;
    const double x = std::clamp(doubleArgument(arguments, QStringLiteral("x")), 0.0, 1.0);
    const double y = std::clamp(doubleArgument(arguments, QStringLiteral("y")), 0.0, 1.0);
    // Stream coordinates in logical pixels; 1 reaches the last column and row.
    pointerMotionAbsolute(x * (m_target->width - 1), y * (m_target->height - 1));
}

void WaylandInputInjector::mouseButton(const QVariantMap& arguments) {
    const qint64 received = integerArgument(arguments, QStringLiteral("button"));
    const int code = received == 1 ? BTN_RIGHT : received == 2 ? BTN_MIDDLE : BTN_LEFT;
    const bool down = boolArgument(arguments, QStringLiteral("down"));
    if (!m_target)
        return;
    moveTo(arguments);
    if (down)
        m_buttonsDown.insert(code);
    else
        m_buttonsDown.erase(code);
    pointerButton(code, down);
}

void WaylandInputInjector::scroll(const QVariantMap& arguments) {
    const double dx = doubleArgument(arguments, QStringLiteral("dx"));
    const double dy = doubleArgument(arguments, QStringLiteral("dy"));
    if (!m_target || !std::isfinite(dx) || !std::isfinite(dy) || (dx == 0 && dy == 0))
        return;
    // Wayland scrolls in pixel-like units with positive values towards the end of the content,
    // as the viewer measures them: no wheel clicks to round to, nothing left over.
    pointerAxis(dx, dy);
}

void WaylandInputInjector::key(const QVariantMap& arguments) {
    const qint64 xCode = integerArgument(arguments, QStringLiteral("code"));
    const bool down = boolArgument(arguments, QStringLiteral("down"));
    if (xCode < 8 || xCode > 255 || !m_target)
        return;
    const int code = int(xCode) - xKeyCodeOffset;
    if (down)
        m_keysDown.insert(code);
    else
        m_keysDown.erase(code);
    keyboardKeycode(code, down);
}

void WaylandInputInjector::type(const QString& text) {
    if (text.isEmpty() || !m_target)
        return;
    // Typed text is exactly the text: held modifiers are lifted meanwhile and pressed again after.
    std::set<int> modifiers;
    for (const int code : m_keysDown)
        if (isModifierKeyCode(code))
            modifiers.insert(code);
    for (const int code : modifiers)
        keyboardKeycode(code, false);
    for (const char32_t codePoint : text.toUcs4()) {
        // "\r\n" is one line break.
        if (codePoint == U'\n' && m_lastWasReturn) {
            m_lastWasReturn = false;
            continue;
        }
        m_lastWasReturn = codePoint == U'\r';
        if (const unsigned long sym = waylandKeySymFor(codePoint)) {
            keyboardKeysym(sym, true);
            keyboardKeysym(sym, false);
        }
    }
    for (const int code : modifiers)
        keyboardKeycode(code, true);
}

void WaylandInputInjector::pointerMotionAbsolute(double x, double y) {
    m_pointer = QPointF(x, y);
    if (m_target->backend == Backend::portal)
        send(QStringLiteral("NotifyPointerMotionAbsolute"), {QVariant::fromValue(m_target->node), x, y});
    else
        send(QStringLiteral("NotifyPointerMotionAbsolute"), {m_target->stream, x, y});
}

void WaylandInputInjector::pointerMotionRelative(double dx, double dy) {
    send(m_target->backend == Backend::portal ? QStringLiteral("NotifyPointerMotion")
                                              : QStringLiteral("NotifyPointerMotionRelative"),
         {dx, dy});
}

void WaylandInputInjector::pointerButton(int code, bool down) {
    if (m_target->backend == Backend::portal)
        send(QStringLiteral("NotifyPointerButton"), {code, QVariant::fromValue(uint(down))});
    else
        send(QStringLiteral("NotifyPointerButton"), {code, down});
}

void WaylandInputInjector::pointerAxis(double dx, double dy) {
    if (m_target->backend == Backend::portal)
        send(QStringLiteral("NotifyPointerAxis"), {dx, dy});
    else
        send(QStringLiteral("NotifyPointerAxis"), {dx, dy, QVariant::fromValue(mutterAxisFinish)});
}

void WaylandInputInjector::keyboardKeycode(int code, bool down) {
    if (m_target->backend == Backend::portal)
        send(QStringLiteral("NotifyKeyboardKeycode"), {code, QVariant::fromValue(uint(down))});
    else
        send(QStringLiteral("NotifyKeyboardKeycode"), {QVariant::fromValue(uint(code)), down});
}

void WaylandInputInjector::keyboardKeysym(unsigned long sym, bool down) {
    if (m_target->backend == Backend::portal)
        send(QStringLiteral("NotifyKeyboardKeysym"), {int(sym), QVariant::fromValue(uint(down))});
    else
        send(QStringLiteral("NotifyKeyboardKeysym"), {QVariant::fromValue(uint(sym)), down});
}

void WaylandInputInjector::send(const QString& method, QVariantList arguments) {
    QDBusMessage message;
    if (m_target->backend == Backend::portal) {
        message = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, method);
        // The portal's calls name the session and take options first; the finish flag ends a
        // scroll gesture.
        QVariantMap options;
        if (method == u"NotifyPointerAxis")
            options.insert(QStringLiteral("finish"), true);
        arguments.prepend(options);
        arguments.prepend(QVariant::fromValue(QDBusObjectPath(m_target->session)));
    } else {
        message =
            QDBusMessage::createMethodCall(mutterService, m_target->session, mutterSessionInterface, method);
    }
    message.setArguments(arguments);
    // A newer position replaces one still waiting: only where the pointer ends up matters.
    if (method == u"NotifyPointerMotionAbsolute" && !m_outgoing.empty() &&
        m_outgoing.back().member() == method) {
        m_outgoing.back() = message;
    } else {
        m_outgoing.push_back(message);
    }
    sendNext();
}

void WaylandInputInjector::sendNext() {
    if (m_inFlight || m_outgoing.empty())
        return;
    const QDBusMessage message = m_outgoing.front();
    m_outgoing.pop_front();
    m_inFlight = true;
    // A failed step is lost like a lost X event; the next one goes anyway.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [this, alive = std::weak_ptr<bool>(m_alive)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         if (alive.expired())
                             return;
                         m_inFlight = false;
                         sendNext();
                     });
}

} // namespace corvane::native
