/*
 * Checks and cleans text before the rest of the server relies on it: device IDs, e-mail addresses,
 * display names and raw JSON frames. The functions keep no state between calls. cleanDisplayText()
 * decodes one code point at a time and drops what is invalid or hidden. nestingWithin() and
 * ridLiteral() scan a frame with loops instead of recursion, so nested input costs them no stack,
 * and ridLiteral() hands only a short scalar to the JSON library.
 */
#include "validation.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace corvane::server {

bool isDeviceId(std::string_view text) {
    return text.size() == 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t utf8Length(std::string_view text) {
    // Bytes of the form 10xxxxxx continue a character; the others start one. "é" is C3 A9 and
    // counts as 1. The text is not validated here.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::string> normalizedEmail(std::string_view text) {
    std::string email = trimmed(text);
    // Limits are in bytes, measured after trimming, so surrounding blanks do not count.
    if (email.empty() || email.size() > 254)
        return std::nullopt;
    for (char& c : email) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '(' || c == ')' || c == ',' || c == ':' ||
            c == ';' || c == '<' || c == '>' || c == '[' || c == ']' || c == '\\')
            return std::nullopt;
        // Bytes of multi-byte UTF-8 characters stay as they are; lowering them one by one could
        // break the sequence.
        if (byte < 0x80)
            c = static_cast<char>(std::tolower(byte));
    }
    const auto at = email.find('@');
    // The index of '@' equals the length of the part before it, so `at > 64` limits that part to
    // 64 bytes. A second '@' is refused.
    if (at == std::string::npos || at == 0 || at > 64 || email.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    const std::string_view domain = std::string_view(email).substr(at + 1);
    const auto dot = domain.rfind('.');
    if (domain.empty() || dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size() ||
        domain.find("..") != std::string_view::npos || domain.front() == '.' || domain.front() == '-')
        return std::nullopt;
    return email;
}

bool nestingWithin(std::string_view json, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        // Brackets inside strings are text and must not count: "[[[" as a quoted value adds no
        // depth. The escape flag keeps \" from ending the string early.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 2, "[[1]]" passes and the third '[' of "[[[1]]]" returns false at
            // once. Whether brackets pair up correctly is left to the parser.
            if (++depth > maxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace corvane::server

namespace corvane::server {

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances, or -1 (and skips a byte)
// when the bytes there are not a valid, shortest-form sequence.
long decodeUtf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    // `i` must be below text.size(); the caller's loop condition ensures it.
    const unsigned char lead = byte(i);
    int length = 0;
    long point = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        // Continuation bytes, C0 and C1 (which could only begin overlong forms) and leads above F4
        // end here.
        ++i;
        return -1;
    }
    if (i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is read again as
            // a possible start: C3 41 loses C3 and keeps "A".
            ++i;
            return -1;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
        point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point that needs this length. E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong, as are surrogates and values past 0x10FFFF.
    const long minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += static_cast<std::size_t>(length);
    return point;
}

bool isHiddenControl(long point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
           point == 0x061C || point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    return i;
}

// The end of the string starting at the quote `i`, or npos.
std::size_t stringEnd(std::string_view text, std::size_t i) {
    for (++i; i < text.size(); ++i) {
        // Steps over the escaped character, so in "a\"b" the inner quote does not end the string.
        // The result is one past the closing quote.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value starting at `i` (any depth, without recursion), or npos.
std::size_t valueEnd(std::string_view text, std::size_t i) {
    if (i >= text.size())
        return std::string_view::npos;
    if (text[i] == '"')
        return stringEnd(text, i);
    // A number or word runs up to a delimiter and is not checked; the result may equal `i` when no
    // value is there.
    if (text[i] != '{' && text[i] != '[') {
        while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
               text[i] != '\n' && text[i] != '\r' && text[i] != '\t')
            ++i;
        return i;
    }
    std::size_t depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Strings are jumped over whole, so brackets in them leave the depth alone.
        if (c == '"') {
            i = stringEnd(text, i);
            if (i == std::string_view::npos)
                return i;
            continue;
        }
        // The first character is an opening bracket, so depth is at least 1 before any decrement.
        // Both bracket kinds share the counter: this finds an end and does not validate pairs.
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return i + 1;
        ++i;
    }
    return std::string_view::npos;
}

// A coarse filter that keeps out true, false, null, objects and arrays. "1-2" passes it and is
// stopped later by the JSON check in ridLiteral().
bool isNumberLiteral(std::string_view text) {
    if (text.empty())
        return false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    bool digits = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            digits = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
            return false;
    }
    return digits;
}

} // namespace

std::string cleanDisplayText(std::string_view text, std::size_t maxChars) {
    std::string out;
    // A code point takes at most four bytes in UTF-8, so the output cannot outgrow this.
    out.reserve(std::min(text.size(), maxChars * 4));
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size() && count < maxChars) {
        const std::size_t start = i;
        const long point = decodeUtf8(text, i);
        // Dropped characters do not use up the limit: with maxChars 2, a tab followed by "abc"
        // gives "ab". The decoder has already advanced `i`, so continuing cannot loop forever.
        if (point < 0 || isHiddenControl(point))
            continue;
        out.append(text.substr(start, i - start));
        ++count;
    }
    return out;
}

std::optional<std::string> ridLiteral(std::string_view json) {
    std::size_t i = skipSpace(json, 0);
    if (i >= json.size() || json[i] != '{')
        return std::nullopt;
    i = skipSpace(json, i + 1);
    while (i < json.size() && json[i] == '"') {
        const std::size_t keyEnd = stringEnd(json, i);
        if (keyEnd == std::string_view::npos)
            return std::nullopt;
        // `i` is at the opening quote and keyEnd one past the closing one: in {"rid":7} they are 1
        // and 6, giving three characters from index 2. The key is compared raw, without decoding
        // escapes.
        const std::string_view key = json.substr(i + 1, keyEnd - i - 2);
        i = skipSpace(json, keyEnd);
        if (i >= json.size() || json[i] != ':')
            return std::nullopt;
        i = skipSpace(json, i + 1);
        const std::size_t end = valueEnd(json, i);
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view value = json.substr(i, end - i);
        if (key == "rid") {
            // Only what is itself valid JSON can be sent back, and only a short one.
            const bool literal = (value.size() >= 2 && value.front() == '"') || isNumberLiteral(value);
            // The length is tested before the library call, so accept() sees at most 256 bytes.
            // The first "rid" decides: when it is unsuitable, no later one is tried.
            if (!literal || value.size() > 256 || !nlohmann::json::accept(value))
                return std::nullopt;
            return std::string(value);
        }
        // Other members are passed over unparsed; without a comma after one, the object has ended
        // or is malformed, and the search stops.
        i = skipSpace(json, end);
        if (i >= json.size() || json[i] != ',')
            return std::nullopt;
        i = skipSpace(json, i + 1);
    }
    return std::nullopt;
}

} // namespace corvane::server
