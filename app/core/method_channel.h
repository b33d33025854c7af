#pragma once

#include "core/error.h"
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace corvane {

// The failure of a call on a named channel: the handler answered with an error.
class MethodCallError : public Error {
public:
    MethodCallError(QString code, QString message) : Error(std::move(message)), m_code(std::move(code)) {}
    const QString& code() const { return m_code; }
    void raise() const override { throw *this; }
    MethodCallError* clone() const override { return new MethodCallError(*this); }

private:
    QString m_code;
};

// The failure of a call that no handler knows: the method or the whole channel is missing.
class MethodNotImplemented : public Error {
public:
    explicit MethodNotImplemented(QString method)
        : Error(QStringLiteral("method not implemented: %1").arg(method)), m_method(std::move(method)) {}
    const QString& method() const { return m_method; }
    void raise() const override { throw *this; }
    MethodNotImplemented* clone() const override { return new MethodNotImplemented(*this); }

private:
    QString m_method;
};

// What a handler answers to one call.
struct MethodResult {
    enum class Kind { success, error, notImplemented };
    Kind kind = Kind::notImplemented;
    QVariant value;
    QString errorCode;
    QString errorMessage;

    static MethodResult success(QVariant value = {}) { return {Kind::success, std::move(value), {}, {}}; }
    static MethodResult error(QString code, QString message) {
        return {Kind::error, {}, std::move(code), std::move(message)};
    }
    static MethodResult notImplemented() { return {}; }
};

// Carries method calls between the application and the program that hosts it. Calls are
// answered on the thread that owns the messenger (the main thread), one at a time, in the order
// they were made; arguments and results are copied values.
class MethodMessenger : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<MethodResult(const QString& method, const QVariantMap& arguments)>;

    explicit MethodMessenger(QObject* parent = nullptr);

    // Installs (or, with an empty handler, removes) the handler of a channel.
    void setHandler(const QString& channel, Handler handler);

    // Queues the call; the future finishes with the handler's value or fails with
    // MethodCallError or MethodNotImplemented.
    QFuture<QVariant> send(const QString& channel, const QString& method, const QVariantMap& arguments);

private:
    QHash<QString, Handler> m_handlers;
};

// A named channel on a messenger, as each side sees it.
class MethodChannel {
public:
    MethodChannel(QString name, MethodMessenger* messenger)
        : m_name(std::move(name)), m_messenger(messenger) {}

    const QString& name() const { return m_name; }
    QFuture<QVariant> invokeMethod(const QString& method, const QVariantMap& arguments = {}) const;
    void setMethodCallHandler(MethodMessenger::Handler handler) const;

private:
    QString m_name;
    MethodMessenger* m_messenger;
};

} // namespace corvane
