/*
 * Checks a JSON text and indexes its top-level members in one pass of a single cursor, m_at,
 * copying nothing. scan resets the state, walks the outer object itself and hands member values to
 * value, which recurses into containers and leaves the rest to string, number and literal. Each of
 * these starts on the first character of its token and on success ends just past the last; after a
 * failure the cursor means nothing and the scan is over. find, plainString and rewrite read the
 * recorded views, so call them only after scan returned true and while the scanned text is alive.
 */
#include "frame_scan.h"

namespace corvane::server {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects digits that isHex has passed. Setting bit 0x20 maps 'A'..'F' onto 'a'..'f', so one
// formula serves both cases: "00e9" gives 0, 0, 14 and then 14 * 16 + 9 = 233.
unsigned hexValue(std::string_view four) {
    unsigned value = 0;
    for (const char c : four)
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return value;
}

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

} // namespace

void FrameScan::skipSpace() {
    while (m_at < m_text.size()) {
        const char c = m_text[m_at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++m_at;
    }
}

// substr stops at the end of the text, so a cut-off "tru" compares unequal. What follows the word
// is the caller's concern: "truex" passes here and fails there on the x.
bool FrameScan::literal(std::string_view word) {
    if (m_text.substr(m_at, word.size()) != word)
        return false;
    m_at += word.size();
    return true;
}

bool FrameScan::number() {
    const std::string_view t = m_text;
    const auto digit = [&] { return m_at < t.size() && t[m_at] >= '0' && t[m_at] <= '9'; };
    if (m_at < t.size() && t[m_at] == '-')
        ++m_at;
    if (!digit())
        return false;
    // A leading zero stands alone: in "012" the number ends after the 0, and the caller fails on
    // the 1, where it wants a comma or a closing bracket.
    if (t[m_at] == '0') {
        ++m_at;
    } else {
        while (digit())
            ++m_at;
    }
    // A point and an exponent each need at least one digit after them, so "1." and "2e+" fail
    // while "1.5e-3" passes.
    if (m_at < t.size() && t[m_at] == '.') {
        ++m_at;
        if (!digit())
            return false;
        while (digit())
            ++m_at;
    }
    if (m_at < t.size() && (t[m_at] == 'e' || t[m_at] == 'E')) {
        ++m_at;
        if (m_at < t.size() && (t[m_at] == '+' || t[m_at] == '-'))
            ++m_at;
        if (!digit())
            return false;
        while (digit())
            ++m_at;
    }
    return true;
}

// At the opening quote; leaves m_at after the closing one. UTF-8 as RFC 3629 has it, escapes as
// JSON has them, surrogates only in pairs, no control characters.
bool FrameScan::string(bool& escaped) {
    const std::string_view t = m_text;
    ++m_at;
    while (m_at < t.size()) {
        // Unsigned, because where char is signed a byte such as 0xC3 would be negative and be
        // caught by the control character test below.
        const auto c = static_cast<unsigned char>(t[m_at]);
        if (c == '"') {
            ++m_at;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c == '\\') {
            escaped = true;
            if (m_at + 1 >= t.size())
                return false;
            const char e = t[m_at + 1];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                e == 't') {
                m_at += 2;
                continue;
            }
            if (e != 'u' || m_at + 6 > t.size())
                return false;
            for (std::size_t i = 2; i < 6; ++i)
                if (!isHex(t[m_at + i]))
                    return false;
            const unsigned unit = hexValue(t.substr(m_at + 2, 4));
            m_at += 6;
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (m_at + 6 > t.size() || t[m_at] != '\\' || t[m_at + 1] != 'u')
                    return false;
                for (std::size_t i = 2; i < 6; ++i)
                    if (!isHex(t[m_at + i]))
                        return false;
                const unsigned low = hexValue(t.substr(m_at + 2, 4));
                if (low < 0xDC00 || low > 0xDFFF)
                    return false;
                m_at += 6;
            }
            continue;
        }
        if (c < 0x80) {
            ++m_at;
            continue;
        }
        // Positions past the end read as 0, which is in none of the ranges below, so a sequence
        // cut off by the end of the text fails without length checks of its own.
        const auto byte = [&](std::size_t i) {
            return m_at + i < t.size() ? static_cast<unsigned char>(t[m_at + i]) : 0;
        };
        std::size_t length = 0;
        // The second byte has a narrower range after some lead bytes: 0xE0 and 0xF0 exclude
        // overlong forms, 0xED the surrogates and 0xF4 code points above U+10FFFF. Lead bytes 0x80
        // to 0xC1 and above 0xF4 match no branch and leave length at 0.
        if (inRange(c, 0xC2, 0xDF))
            length = inRange(byte(1), 0x80, 0xBF) ? 2 : 0;
        else if (c == 0xE0)
            length = inRange(byte(1), 0xA0, 0xBF) && inRange(byte(2), 0x80, 0xBF) ? 3 : 0;
        else if (inRange(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF)
            length = inRange(byte(1), 0x80, 0xBF) && inRange(byte(2), 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xED)
            length = inRange(byte(1), 0x80, 0x9F) && inRange(byte(2), 0x80, 0xBF) ? 3 : 0;
        else if (c == 0xF0)
            length =
                inRange(byte(1), 0x90, 0xBF) && inRange(byte(2), 0x80, 0xBF) && inRange(byte(3), 0x80, 0xBF)
                    ? 4
                    : 0;
        else if (inRange(c, 0xF1, 0xF3))
            length =
                inRange(byte(1), 0x80, 0xBF) && inRange(byte(2), 0x80, 0xBF) && inRange(byte(3), 0x80, 0xBF)
                    ? 4
                    : 0;
        else if (c == 0xF4)
            length =
                inRange(byte(1), 0x80, 0x8F) && inRange(byte(2), 0x80, 0xBF) && inRange(byte(3), 0x80, 0xBF)
                    ? 4
                    : 0;
        if (length == 0)
            return false;
        m_at += length;
    }
    return false;
}

// One value at nesting `depth` (the top-level object is depth 1), members recorded at depth 1 only.
bool FrameScan::value(int depth, Kind& kind, bool& escaped) {
    if (m_at >= m_text.size())
        return false;
    const char c = m_text[m_at];
    if (c == '"') {
        kind = Kind::string;
        return string(escaped);
    }
    if (c == '{' || c == '[') {
        // depth belongs to the enclosing container, so this one sits at depth + 1. With maxDepth
        // 2, {"a":[1]} passes and {"a":[[1]]} fails at depth 3. The limit bounds the recursion
        // too.
        if (depth + 1 > m_maxDepth)
            return false;
        const bool isObject = c == '{';
        kind = isObject ? Kind::object : Kind::array;
        const char close = isObject ? '}' : ']';
        ++m_at;
        skipSpace();
        // Only an empty container may close here. After a comma the loop demands another element,
        // so [1,] fails.
        if (m_at < m_text.size() && m_text[m_at] == close) {
            ++m_at;
            return true;
        }
        while (true) {
            if (isObject) {
                if (m_at >= m_text.size() || m_text[m_at] != '"')
                    return false;
                bool keyEscaped = false;
                if (!string(keyEscaped))
                    return false;
                skipSpace();
                if (m_at >= m_text.size() || m_text[m_at] != ':')
                    return false;
                ++m_at;
                skipSpace();
            }
            // The kind and escape flag of nested values are dropped, so an escape deep inside an
            // object does not mark the top-level member as escaped.
            Kind inner = Kind::literal;
            bool innerEscaped = false;
            if (!value(depth + 1, inner, innerEscaped))
                return false;
            skipSpace();
            if (m_at >= m_text.size())
                return false;
            if (m_text[m_at] == ',') {
                ++m_at;
                skipSpace();
                continue;
            }
            if (m_text[m_at] != close)
                return false;
            ++m_at;
            return true;
        }
    }
    kind = Kind::literal;
    if (c == 't')
        return literal("true");
    if (c == 'f')
        return literal("false");
    if (c == 'n')
        return literal("null");
    kind = Kind::number;
    return number();
}

bool FrameScan::scan(std::string_view text, int maxDepth) {
    m_text = text;
    m_at = 0;
    m_maxDepth = maxDepth;
    // Resetting the count is enough to discard an earlier result, since no loop reads slots at or
    // beyond m_count.
    m_count = 0;
    skipSpace();
    if (m_at >= text.size() || text[m_at] != '{' || maxDepth < 1)
        return false;
    ++m_at;
    skipSpace();
    if (m_at < text.size() && text[m_at] == '}') {
        ++m_at;
    } else {
        while (true) {
            if (m_at >= text.size() || text[m_at] != '"')
                return false;
            const std::size_t keyStart = m_at;
            bool keyEscaped = false;
            if (!string(keyEscaped) || keyEscaped)
                return false;
            // m_at is past the closing quote: a key "to" whose opening quote is at 5 ends with
            // m_at at 9, so the view has 9 - 5 - 2 = 2 characters.
            const std::string_view key = text.substr(keyStart + 1, m_at - keyStart - 2);
            if (find(key) || m_count == maxMembers)
                return false; // a repeated key: the general path decides which one counts
            skipSpace();
            if (m_at >= text.size() || text[m_at] != ':')
                return false;
            ++m_at;
            skipSpace();
            const std::size_t valueStart = m_at;
            // The slot becomes visible only with ++m_count, so a failed value leaves no
            // half-filled member. escaped is cleared first because string only ever sets it and
            // the slot may be reused.
            Member& member = m_members[m_count];
            member.escaped = false;
            if (!value(1, member.kind, member.escaped))
                return false;
            member.key = key;
            member.value = text.substr(valueStart, m_at - valueStart);
            ++m_count;
            skipSpace();
            if (m_at >= text.size())
                return false;
            if (text[m_at] == ',') {
                ++m_at;
                skipSpace();
                continue;
            }
            if (text[m_at] != '}')
                return false;
            ++m_at;
            break;
        }
    }
    skipSpace();
    return m_at == text.size();
}

const FrameScan::Member* FrameScan::find(std::string_view key) const {
    for (std::size_t i = 0; i < m_count; ++i)
        if (m_members[i].key == key)
            return &m_members[i];
    return nullptr;
}

// An empty view stands for a missing key, another kind, an escaped string and an empty string
// alike; a caller that must tell them apart needs find.
std::string_view FrameScan::plainString(std::string_view key) const {
    const Member* member = find(key);
    if (!member || member->kind != Kind::string || member->escaped)
        return {};
    return member->value.substr(1, member->value.size() - 2);
}

// from is inserted as it is, so it must hold only characters that need no escaping in a JSON
// string. out must not own the scanned text, because it is cleared before the member views are
// copied.
void FrameScan::rewrite(std::string_view from, std::string& out) const {
    // An upper bound, so appending needs no further allocation: the frame around from takes 11
    // characters, and each member adds four for its comma, two quotes and colon.
    std::size_t size = 12 + from.size();
    for (std::size_t i = 0; i < m_count; ++i)
        size += m_members[i].key.size() + m_members[i].value.size() + 4;
    out.clear();
    out.reserve(size);
    out += "{\"from\":\"";
    out += from;
    out += '"';
    for (std::size_t i = 0; i < m_count; ++i) {
        const Member& member = m_members[i];
        if (member.key == "from" || member.key == "to")
            continue;
        out += ",\"";
        out += member.key;
        out += "\":";
        out += member.value;
    }
    out += '}';
}

} // namespace corvane::server
