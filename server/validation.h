#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {

// Nine ASCII digits.
bool isDeviceId(std::string_view text);
// Number of code points of a UTF-8 text (continuation bytes are not counted).
std::size_t utf8Length(std::string_view text);
std::string trimmed(std::string_view text);
// The address trimmed and in lower case when it looks like one ("name@domain.tld"), else nullopt.
std::optional<std::string> normalizedEmail(std::string_view text);
// False when arrays and objects nest deeper than `maxDepth`: refused before parsing so that a
// hostile frame cannot exhaust the stack.
bool nestingWithin(std::string_view json, int maxDepth);

} // namespace corvane::server
