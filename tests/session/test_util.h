#pragma once

#include <QFuture>
#include <QTest>

#include <exception>

namespace corvane::test {

// Lets the event loop run until the future settles; false on timeout.
template <typename T> bool settle(const QFuture<T>& future, int timeoutMs = 15000) {
    return QTest::qWaitFor([&] { return future.isFinished(); }, timeoutMs);
}

// The failure a settled future carries, as text; empty when it succeeded.
template <typename T> QString failureText(QFuture<T> future) {
    try {
        future.waitForFinished();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("<unknown>");
    }
    return future.isCanceled() ? QStringLiteral("<cancelled>") : QString();
}

} // namespace corvane::test
