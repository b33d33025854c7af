#pragma once

// GstPromise replies carried to a Completer on the main thread. Private to app/webrtc.

#include "webrtc/gst_runtime.h"
#include "webrtc/webrtc_error.h"

#include "core/async.h"

#include <QFuture>

#include <memory>
#include <type_traits>

namespace corvane::webrtc {

template <typename T> QFuture<T> failed(const QString& message) {
    return QtFuture::makeExceptionalFuture<T>(WebRtcError(message));
}

// A GstPromise whose reply is handled on webrtcbin's thread by `onReply` (which copies what it
// needs) and whose outcome settles `done` on the main thread.
template <typename T, typename OnReply> GstPromise* makeGstPromise(Completer<T> done, OnReply onReply) {
    struct Context {
        Completer<T> done;
        OnReply onReply;
    };
    auto* context = new Context{std::move(done), std::move(onReply)};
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
            gst::postToMain([done = context->done, outcome = std::move(outcome), error]() mutable {
                if (!error.isEmpty())
                    done.fail(WebRtcError(error));
                else if constexpr (std::is_void_v<T>)
                    done.finish();
                else
                    done.finish(std::move(outcome));
            });
        },
        context, [](gpointer data) { delete static_cast<Context*>(data); });
}

} // namespace corvane::webrtc
