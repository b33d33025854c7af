#pragma once

// The one way this program waits (README, "Threads and asynchronous style"):
// - a step that takes time returns a QFuture; a ready one comes from QtFuture::makeReadyFuture()
//   or QtFuture::makeExceptionalFuture(Error(...));
// - the caller continues with `.then(context, …)` steps and ends the chain with one
//   `.onFailed(context, …)`; the context object stops the chain once it is destroyed;
// - a future made by hand comes from a Completer;
// - Qt 6.4 runs no continuation (not `.then`, not `.onFailed`) on a cancelled future. Where a
//   future may be cancelled (a hook's promise dropped, a context destroyed upstream) and the
//   caller must still go on, it waits with whenSettled, which sees cancellation too.

#include "core/error.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPromise>

#include <exception>
#include <memory>
#include <utility>

namespace corvane {

// The failure a future carries when the work behind it was cancelled or dropped unanswered.
CORVANE_ERROR_CLASS(CancelledError);

// A QPromise that lambdas can share (QPromise itself only moves). Settles once: later calls are
// ignored. When the last copy goes away unsettled, the future fails with CancelledError instead
// of being cancelled, so the waiter's `.onFailed` still runs.
template <typename T> class Completer {
public:
    Completer() : m_state(std::make_shared<State>()) {}

    QFuture<T> future() const { return m_state->promise.future(); }
    bool isDone() const { return m_state->promise.future().isFinished(); }

    void finish() const {
        if (!isDone())
            m_state->promise.finish();
    }
    template <typename V> void finish(V&& value) const {
        if (isDone())
            return;
        m_state->promise.addResult(std::forward<V>(value));
        m_state->promise.finish();
    }
    void fail(std::exception_ptr error) const {
        if (isDone())
            return;
        m_state->promise.setException(error);
        m_state->promise.finish();
    }
    void fail(const QException& error) const {
        try {
            error.raise();
        } catch (...) {
            fail(std::current_exception());
        }
    }

private:
    struct State {
        State() { promise.start(); }
        ~State() {
            if (!promise.future().isFinished()) {
                promise.setException(std::make_exception_ptr(CancelledError(QStringLiteral("abandoned"))));
                promise.finish();
            }
        }
        QPromise<T> promise;
    };
    std::shared_ptr<State> m_state;
};

// A future that is already cancelled: returned by a step to stop its chain silently (no later
// `.then`, no `.onFailed` runs), for example when the object it served has closed meanwhile.
template <typename T = void> QFuture<T> cancelledFuture() {
    QPromise<T> promise;
    promise.start();
    promise.future().cancel();
    promise.finish();
    return promise.future();
}

// Runs `next(settled)` on the thread of `context` once `future` has finished, failed or been
// cancelled; not at all once `context` is gone.
template <typename T, typename F> void whenSettled(QFuture<T> future, QObject* context, F next) {
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, next = std::move(next)]() mutable {
                         watcher->deleteLater();
                         next(watcher->future());
                     });
    watcher->setFuture(std::move(future));
}

// The failure a settled future carries (a cancelled one fails with CancelledError), or null.
template <typename T> std::exception_ptr failureOf(const QFuture<T>& settled) {
    try {
        QFuture<T>(settled).waitForFinished();
    } catch (...) {
        return std::current_exception();
    }
    if (settled.isCanceled())
        return std::make_exception_ptr(CancelledError(QStringLiteral("cancelled")));
    return nullptr;
}

// The text of a failure, for the log or for the user: Error::message() when it is one.
inline QString describe(std::exception_ptr error) {
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

} // namespace corvane
