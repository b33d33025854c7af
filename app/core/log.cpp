/*
 * Turns one line into prefixed UTF-8 text and writes it to standard error, flushing immediately.
 */
#include "core/log.h"

#include <cstdio>

namespace corvane {

void log(const QString& line) {
    const QByteArray text = QStringLiteral("Corvane: %1\n").arg(line).toUtf8();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

} // namespace corvane
