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
// A name fit to store and show: invalid UTF-8, control characters (C0, DEL, C1, line and paragraph
// separators) and bidirectional controls (embeddings, overrides, isolates, marks) removed, cut to
// `maxChars` code points.
std::string cleanDisplayText(std::string_view text, std::size_t maxChars);
// The raw text of the top-level "rid" member of a JSON object when it is a number or a string, read
// without parsing the whole frame (which may be too large, too deep or malformed elsewhere).
std::optional<std::string> ridLiteral(std::string_view json);

} // namespace corvane::server
