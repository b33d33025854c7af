#pragma once

// The one way tests and benchmarks wait for a QFuture: the event loop runs meanwhile (the
// futures finish on the main thread), and a future that never finishes fails the caller in
// time instead of hanging it. Only Qt Core: benchmarks use it too.

#include <QFuture>
#include <QString>
#include <QtCore/qtestsupport_core.h>

#include <exception>
#include <stdexcept>
#include <type_traits>

namespace corvane::test {

// Generous: the machine may be loaded.
inline constexpr int defaultSettleMs = 30000;

// Lets the event loop run until the future has finished, failed or been cancelled; false when it
// has not after `timeoutMs`.
template <typename T> bool settle(const QFuture<T>& future, int timeoutMs = defaultSettleMs) {
    return QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs);
}

namespace detail {
inline QString describeOther(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QStringLiteral("<other failure: %1>").arg(QString::fromUtf8(e.what()));
    } catch (...) {
        return QStringLiteral("<unknown failure>");
    }
}
} // namespace detail

// The failure a settled future carries: the what() of an `E` (for a corvane::Error that is its
// message), "<other failure: …>" for another exception, "<cancelled>" for a cancelled future,
// and empty when it succeeded. Name `E` to check the kind of failure too.
template <typename E = std::exception, typename T> QString failureText(QFuture<T> future) {
    try {
        future.waitForFinished();
        if constexpr (!std::is_void_v<T>) {
            if (!future.isCanceled())
                (void)future.result();
        }
    } catch (const E& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return detail::describeOther(std::current_exception());
    }
    return future.isCanceled() ? QStringLiteral("<cancelled>") : QString();
}

// Settles the future and gives its failure as failureText does, or "<still waiting>" when it did
// not settle in time.
template <typename E = std::exception, typename T>
QString outcome(const QFuture<T>& future, int timeoutMs = defaultSettleMs) {
    if (!settle(future, timeoutMs))
        return QStringLiteral("<still waiting>");
    return failureText<E>(future);
}

// Settles the future and returns its value; throws std::runtime_error (which fails a test
// function) when it did not settle in time, failed or was cancelled.
template <typename T> T resultOf(const QFuture<T>& future, int timeoutMs = defaultSettleMs) {
    const QString failure = outcome(future, timeoutMs);
    if (!failure.isEmpty())
        throw std::runtime_error(failure.toStdString());
    if constexpr (!std::is_void_v<T>)
        return future.result();
}

} // namespace corvane::test
