#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <exception>
#include <memory>
#include <utility>

namespace corvane::detail {

// Runs `next` with the settled future (finished, failed or cancelled) on the thread of `context`,
// and not at all once `context` is gone: the only way a session step continues after a wait.
template <typename T, typename F> void whenSettled(QFuture<T> future, QObject* context, F next) {
    future.then(context, [next = std::move(next)](QFuture<T> settled) mutable { next(settled); });
}

// The failure a settled future carries (a cancelled one counts as failed), or null.
template <typename T> std::exception_ptr failureOf(QFuture<T>& settled) {
    try {
        settled.waitForFinished();
    } catch (...) {
        return std::current_exception();
    }
    if (settled.isCanceled())
        return std::make_exception_ptr(QUnhandledException());
    return nullptr;
}

// A QPromise that lambdas can share (QPromise itself only moves).
template <typename T> class Completer {
public:
    Completer() : m_promise(std::make_shared<QPromise<T>>()) { m_promise->start(); }
    QFuture<T> future() const { return m_promise->future(); }
    bool isDone() const { return m_promise->future().isFinished(); }
    void finish() const {
        if (!isDone())
            m_promise->finish();
    }
    template <typename V> void finish(V&& value) const {
        if (isDone())
            return;
        m_promise->addResult(std::forward<V>(value));
        m_promise->finish();
    }
    void fail(std::exception_ptr error) const {
        if (isDone())
            return;
        m_promise->setException(error);
        m_promise->finish();
    }

private:
    std::shared_ptr<QPromise<T>> m_promise;
};

inline QFuture<void> readyFuture() {
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

} // namespace corvane::detail
