#pragma once

#include "signaling/signaling.h"

#include <QFuture>
#include <QString>

namespace corvane::test {

// The SignalingError message a finished future failed with, "" when it succeeded, or a marker
// when it failed with anything else.
template <typename T> QString failureOf(QFuture<T> future) {
    try {
        future.waitForFinished();
        if constexpr (!std::is_void_v<T>)
            (void)future.result();
    } catch (const SignalingError& error) {
        return error.message();
    } catch (...) {
        return QStringLiteral("<not a SignalingError>");
    }
    return {};
}

} // namespace corvane::test
