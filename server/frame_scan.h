#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::server {

// The top level of a frame, read in one pass without building a document: enough to relay a peer
// message as it came, with "from" put in and "to" taken out, instead of parsing it into a tree and
// writing the tree out again.
class FrameScan {
public:
    enum class Kind { string, object, array, number, literal };
    struct Member {
        std::string_view key;   // without quotes; never holds an escape
        std::string_view value; // as written (a string with its quotes)
        Kind kind = Kind::literal;
        bool escaped = false; // a string value with a backslash in it
    };

    // True when `text` is exactly one JSON object, valid as the full parser sees it (UTF-8, escapes,
    // numbers, nothing after it), nested at most `maxDepth` deep, with at most `maxMembers`
    // distinct top-level keys written without escapes. Anything else is for the general path.
    bool scan(std::string_view text, int maxDepth);

    const Member* find(std::string_view key) const;
    // The value of a string member without its quotes, when it is one without escapes.
    std::string_view plainString(std::string_view key) const;
    // The object with "from" set to `from` and without "to" (and without the sender's own "from"),
    // its other members as they were.
    void rewrite(std::string_view from, std::string& out) const;

    static constexpr std::size_t maxMembers = 16;

private:
    bool value(int depth, Kind& kind, bool& escaped);
    bool string(bool& escaped);
    bool number();
    bool literal(std::string_view word);
    void skipSpace();

    std::string_view m_text;
    std::size_t m_at = 0;
    int m_maxDepth = 0;
    std::array<Member, maxMembers> m_members{};
    std::size_t m_count = 0;
};

} // namespace corvane::server
