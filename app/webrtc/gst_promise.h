#pragma once

// GstPromise replies carried to a QPromise on the main thread. Private to app/webrtc.

#include "webrtc/gst_runtime.h"
#include "webrtc/webrtc_error.h"

#include <QFuture>
#include <QPromise>

#include <memory>
#include <type_traits>

namespace corvane::webrtc {

template <typename T> QFuture<T> failed(const QString& message) {
    return QtFuture::makeExceptionalFuture<T>(WebRtcError(message));
}

// A GstPromise whose reply is handled on webrtcbin's thread by `onReply` (which copies what it
// needs) and whose outcome reaches `promise` on the main thread.
template <typename T, typename OnReply>
GstPromise* makeGstPromise(std::shared_ptr<QPromise<T>> promise, OnReply onReply) {
    struct Context {
        std::shared_ptr<QPromise<T>> promise;
        OnReply onReply;
    };
    auto* context = new Context{std::move(promise), std::move(onReply)};
    return gst_promise_new_with_change_func(
        [](GstPromise* gstPromise, gpointer data) {
            auto* context = static_cast<Context*>(data);
            QString error;
            const GstStructure* reply = nullptr;
            if (gst_promise_wait(gstPromise) != GST_PROMISE_RESULT_REPLIED) {
                error = QStringLiteral("operazione WebRTC interrotta");
            } else {
                reply = gst_promise_get_reply(gstPromise);
                if (reply && gst_structure_has_field(reply, "error")) {
                    GError* raw = nullptr;
                    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
                    gst::ErrorPtr gerror(raw);
                    error = QString::fromUtf8(gerror ? gerror->message : "errore WebRTC");
                }
            }
            auto outcome = context->onReply(reply, error);
            gst::postToMain([promise = context->promise, outcome = std::move(outcome), error]() mutable {
                if (!error.isEmpty()) {
                    promise->setException(WebRtcError(error));
                } else {
                    if constexpr (!std::is_void_v<T>)
                        promise->addResult(std::move(outcome));
                }
                promise->finish();
            });
        },
        context, [](gpointer data) { delete static_cast<Context*>(data); });
}

template <typename T> std::shared_ptr<QPromise<T>> startedPromise() {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    return promise;
}

} // namespace corvane::webrtc
