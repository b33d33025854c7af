/*
 * Delivers named calls to their handlers through the messenger's event queue and reports each
 * outcome through a future. A MethodChannel adds its name and forwards to the messenger, which
 * picks the handler when the queued call runs.
 */
#include "core/method_channel.h"

#include "core/async.h"

#include <QPointer>

#include <memory>

namespace corvane {

MethodMessenger::MethodMessenger(QObject* parent) : QObject(parent) {}

void MethodMessenger::setHandler(const QString& channel, Handler handler) {
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

QFuture<QVariant> MethodMessenger::send(const QString& channel, const QString& method,
                                        const QVariantMap& arguments) {
    Completer<QVariant> done;
    // Queued, so the caller never runs the handler re-entrantly and calls keep their order.
    QMetaObject::invokeMethod(
        this,
        [this, done, channel, method, arguments] {
            // Looked up at delivery, not in send(): a handler installed after the call was queued
            // still answers it, and one removed meanwhile gives MethodNotImplemented. The local
            // copy keeps the callable alive if the handler replaces or removes itself through
            // setHandler().
            const auto handler = m_handlers.value(channel);
            const MethodResult result = handler ? handler(method, arguments) : MethodResult::notImplemented();
            switch (result.kind) {
            case MethodResult::Kind::success:
                done.finish(result.value);
                break;
            case MethodResult::Kind::error:
                done.fail(MethodCallError(result.errorCode, result.errorMessage));
                break;
            case MethodResult::Kind::notImplemented:
                done.fail(MethodNotImplemented(method));
                break;
            }
        },
        Qt::QueuedConnection);
    return done.future();
}

QFuture<QVariant> MethodChannel::invokeMethod(const QString& method, const QVariantMap& arguments) const {
    return m_messenger->send(m_name, method, arguments);
}

void MethodChannel::setMethodCallHandler(MethodMessenger::Handler handler) const {
    m_messenger->setHandler(m_name, std::move(handler));
}

} // namespace corvane
