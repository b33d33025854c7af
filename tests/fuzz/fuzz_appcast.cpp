// Any bytes as an update feed: parseAppcast either returns items or throws UpdateError.
#include "desktop/appcast.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray xml(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const QList<corvane::AppcastItem> items = corvane::parseAppcast(xml);
        for (const auto& item : items) {
            if (item.version.isEmpty())
                __builtin_trap(); // items without a version are skipped
        }
        (void)corvane::newestItem(items);
    } catch (const corvane::UpdateError&) {
    }
    return 0;
}
