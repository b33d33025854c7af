/*
 * Turns each input message from the viewer into at most one method call on the input channel and
 * does not wait for the reply. handle() checks the members a message type needs, then updates the
 * click count, the pointer position and the sets of held keys and buttons, and sends the call
 * last. releaseAll() reads those sets and the pointer position to undo presses that are still
 * open. hasPermission() stands apart: it is static, touches none of this state and is the one call
 * whose reply is read.
 */
#include "hosting/input_injector.h"

#include "core/channel_names.h"
#include "core/method_channel.h"
#include "hosting/key_tables.h"

#include <QJsonValue>
#include <QLineF>

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvane {

namespace {

// The steady clock does not jump when the system time is changed, so such a change cannot make or
// break a double click.
std::chrono::milliseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// A number member: missing or null counts as 0; none when the member has another JSON type,
// which makes the whole message malformed.
std::optional<double> numberMember(const QJsonObject& message, QLatin1StringView key) {
    const QJsonValue value = message.value(key);
    if (value.isUndefined() || value.isNull())
        return 0.0;
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

// Out-of-range coordinates are pulled to the nearest edge instead of dropped: -0.2 becomes 0 and
// 1.7 becomes 1. A missing one becomes 0.
std::optional<double> coord(const QJsonObject& message, QLatin1StringView key) {
    const auto value = numberMember(message, key);
    if (!value)
        return std::nullopt;
    return std::clamp(*value, 0.0, 1.0);
}

// Only the JSON value true means pressed; any other value, of any type, is a release.
bool isDown(const QJsonObject& message) {
    const QJsonValue value = message.value(QLatin1StringView("d"));
    return value.isBool() && value.toBool();
}

} // namespace

// An empty clock falls back to steadyNow, so countClick() can call m_clock without checking it.
InputInjector::InputInjector(MethodMessenger* messenger, Clock clock)
    : m_messenger(messenger), m_clock(clock ? std::move(clock) : Clock(steadyNow)) {}

void InputInjector::handle(const QJsonObject& message) {
    // A type that is missing or not a string reads as an empty string, which matches no branch, so
    // the message is ignored.
    const QString type = message.value(QLatin1StringView("t")).toString();

    if (type == QLatin1StringView("mm")) {
        const auto x = coord(message, QLatin1StringView("x"));
        const auto y = coord(message, QLatin1StringView("y"));
        if (!x || !y)
            return;
        m_pointer = QPointF(*x, *y);
        invoke(QStringLiteral("mouseMove"), {{QStringLiteral("x"), *x}, {QStringLiteral("y"), *y}});
    } else if (type == QLatin1StringView("mb")) {
        const auto x = coord(message, QLatin1StringView("x"));
        const auto y = coord(message, QLatin1StringView("y"));
        const auto b = numberMember(message, QLatin1StringView("b"));
        if (!x || !y || !b)
            return;
        // Clamped before the conversion, so no value of the member can overflow an int.
        const int button = static_cast<int>(std::clamp(std::trunc(*b), 0.0, 2.0));
        const bool down = isDown(message);
        // Only presses are counted. A release carries the count left by the latest press, so the
        // second press of a double click and its release both report 2.
        if (down)
            countClick(button, QPointF(*x, *y));
        m_pointer = QPointF(*x, *y);
        if (down)
            m_heldButtons.insert(button);
        else
            m_heldButtons.erase(button);
        invoke(QStringLiteral("mouseButton"), {{QStringLiteral("x"), *x},
                                               {QStringLiteral("y"), *y},
                                               {QStringLiteral("button"), button},
                                               {QStringLiteral("down"), down},
                                               {QStringLiteral("clicks"), m_clickCount}});
    } else if (type == QLatin1StringView("ms")) {
        const auto dx = numberMember(message, QLatin1StringView("dx"));
        const auto dy = numberMember(message, QLatin1StringView("dy"));
        if (!dx || !dy)
            return;
        invoke(QStringLiteral("scroll"), {{QStringLiteral("dx"), *dx}, {QStringLiteral("dy"), *dy}});
    } else if (type == QLatin1StringView("k")) {
        const auto h = numberMember(message, QLatin1StringView("h"));
        if (!h)
            return;
        // Fractions are cut off before the table lookup: 4.9 is looked up as usage 4.
        const double usage = std::trunc(*h);
        // Every usage with an entry is a small non-negative number; anything else has none and
        // must not reach the int conversion.
        if (usage < 0 || usage > 0xFFFF)
            return;
        const auto code = platformKey(static_cast<int>(usage));
        // Code 0 is a real key (usage 4 in the Mac table), so the test is for an empty optional,
        // not for zero.
        if (!code)
            return;
        const bool down = isDown(message);
        // The set holds platform codes, so repeated presses leave one entry to release. Usages 49
        // and 50 share a code in both tables and count as one key here.
        if (down)
            m_heldKeys.insert(*code);
        else
            m_heldKeys.erase(*code);
        invoke(QStringLiteral("key"), {{QStringLiteral("code"), *code}, {QStringLiteral("down"), down}});
    } else if (type == QLatin1StringView("tx")) {
        const QJsonValue value = message.value(QLatin1StringView("s"));
        if (!value.isUndefined() && !value.isNull() && !value.isString())
            return;
        const QString text = value.toString();
        // Text over the limit is dropped whole, not shortened: 4096 units pass, 4097 do not.
        if (text.isEmpty() || text.size() > maxTextLength)
            return;
        invoke(QStringLiteral("text"), {{QStringLiteral("text"), text}});
    }
}

void InputInjector::attach(const QVariantMap& target) {
    invoke(QStringLiteral("attach"), target);
}

void InputInjector::detach() {
    invoke(QStringLiteral("detach"), {});
}

void InputInjector::releaseAll() {
    // The exchange empties the set before the calls go out, so a second releaseAll() with no new
    // press sends nothing.
    for (const int code : std::exchange(m_heldKeys, {}))
        invoke(QStringLiteral("key"), {{QStringLiteral("code"), code}, {QStringLiteral("down"), false}});
    // A button gets into this set only through an "mb" message, which also sets m_pointer, so the
    // release position comes from a handled message.
    for (const int button : std::exchange(m_heldButtons, {}))
        invoke(QStringLiteral("mouseButton"), {{QStringLiteral("x"), m_pointer.x()},
                                               {QStringLiteral("y"), m_pointer.y()},
                                               {QStringLiteral("button"), button},
                                               {QStringLiteral("down"), false},
                                               {QStringLiteral("clicks"), 1}});
}

void InputInjector::countClick(int button, QPointF position) {
    const std::chrono::milliseconds now = m_clock();
    // Time and distance are measured from the previous press, not the first of the series. Presses
    // of one button at one spot at 0, 400, 800 and 1200 ms count 1, 2, 3 and 1, while a gap of
    // exactly 450 ms starts over. The time must be tested for presence before it is read.
    const bool continues = button == m_lastClickButton &&
                           QLineF(position, m_lastClickPosition).length() < multiClickDistance &&
                           m_lastClickTime && now - *m_lastClickTime < multiClickInterval;
    if (continues)
        m_clickCount = m_clickCount < 3 ? m_clickCount + 1 : 1;
    else
        m_clickCount = 1;
    // Stored even when the series broke, so the press that broke it can be the first of the next
    // one.
    m_lastClickTime = now;
    m_lastClickPosition = position;
    m_lastClickButton = button;
}

void InputInjector::invoke(const QString& method, const QVariantMap& arguments) {
    // Without a messenger the call is dropped here, after handle() or releaseAll() has already
    // updated the held state.
    if (!m_messenger)
        return;
    // Fire and forget: the viewer gets no feedback about injected input, so a failed call (no
    // handler, a native error) is simply left unread.
    MethodChannel(inputChannel, m_messenger).invokeMethod(method, arguments);
}

// The type is checked as well as the value because toBool() alone would also accept a non-zero
// number.
QFuture<bool> InputInjector::hasPermission(MethodMessenger* messenger, PermissionPrompt prompt) {
    return MethodChannel(inputChannel, messenger)
        .invokeMethod(QStringLiteral("isTrusted"),
                      {{QStringLiteral("prompt"), prompt == PermissionPrompt::ask}})
        .then([](const QVariant& value) { return value.typeId() == QMetaType::Bool && value.toBool(); })
        .onFailed([](const MethodCallError&) { return false; });
}

} // namespace corvane
