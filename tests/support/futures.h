#pragma once

#include <QFuture>
#include <QString>
#include <QTest>

#include <exception>

namespace corvane::test {

// Lets the event loop run until the future has finished, failed or been cancelled; false when it
// has not after `timeoutMs` (generous: the machine may be loaded).
template <typename T> bool settle(const QFuture<T>& future, int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs);
}

// The failure a settled future carries: its what() (for a corvane::Error that is its message), "<cancelled>"
// for a cancelled future, and empty when it succeeded.
template <typename T> QString failureText(QFuture<T> future) {
    try {
        future.waitForFinished();
        if constexpr (!std::is_void_v<T>) {
            if (!future.isCanceled())
                (void)future.result();
        }
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("<unknown failure>");
    }
    return future.isCanceled() ? QStringLiteral("<cancelled>") : QString();
}

} // namespace corvane::test
