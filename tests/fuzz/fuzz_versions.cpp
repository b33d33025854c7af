// Two version strings (split at the first newline): the comparison must be an order, so that the
// newest release of a feed does not depend on the order of its items.
#include "desktop/appcast.h"

#include <cstddef>
#include <cstdint>

namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype split = text.indexOf(u'\n');
    const QString a = split < 0 ? text : text.left(split);
    const QString b = split < 0 ? QString() : text.mid(split + 1);
    if (corvane::compareVersions(a, a) != 0 || corvane::compareVersions(b, b) != 0)
        __builtin_trap();
    if (sign(corvane::compareVersions(a, b)) != -sign(corvane::compareVersions(b, a)))
        __builtin_trap();
    return 0;
}
