/*
 * Maps a request target to a file of the web page and answers whether a client's cached copy is
 * still current. staticFileFor() first judges the target as text (query cut, plain segments, known
 * extension) and touches the disk only afterwards, to resolve links and read size and times. The
 * entity tag it builds from those is what etagMatches() compares with the request header. Nothing
 * is cached between calls except the constant type table.
 */
#include "static_files.h"

#include "update_files.h"

#include <sys/stat.h>

#include <cstdio>

#include <array>
#include <utility>

namespace corvane::server {

namespace {

// Counts segments with the file name included: "a/b/c/d.js" passes, "a/b/c/d/e.js" does not.
constexpr std::size_t maxDepth = 4;

// Only what a page of scripts, styles and pictures needs; anything else is not served.
std::optional<std::string_view> pageContentType(std::string_view name) {
    static const std::array<std::pair<std::string_view, std::string_view>, 11> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
    }};
    // The comparison is case-sensitive, so "logo.PNG" finds no type and is refused.
    for (const auto& [extension, type] : types)
        if (name.size() > extension.size() && name.substr(name.size() - extension.size()) == extension)
            return type;
    return std::nullopt;
}

// "a/b.css" → true when every segment is a plain name and there are few of them.
bool isPlainPath(std::string_view path) {
    std::size_t depth = 0;
    while (true) {
        const auto slash = path.find('/');
        // Without a slash, substr() takes the whole rest as the last segment. An empty segment is
        // not a plain name, so "a//b.css" and "css/" fail here.
        if (!isPlainFileName(path.substr(0, slash)) || ++depth > maxDepth)
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<StaticFile> staticFileFor(const std::string& folder, std::string_view target) {
    if (folder.empty())
        return std::nullopt;
    // Cut first, so that neither the segment check nor the extension lookup sees "?v=2".
    if (const auto query = target.find_first_of("?#"); query != std::string_view::npos)
        target = target.substr(0, query);
    if (target.empty() || target.front() != '/')
        return std::nullopt;
    std::string relative(target.substr(1));
    if (relative.empty())
        relative = "index.html";
    if (!isPlainPath(relative))
        return std::nullopt;
    const auto type = pageContentType(relative);
    if (!type)
        return std::nullopt;
    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    path += relative;
    // Plain segments can still be symbolic links, which the text checks cannot see; this step
    // follows them. It also yields nullopt when the file does not exist.
    const auto resolved = resolvedInside(folder, path);
    if (!resolved)
        return std::nullopt;
    struct stat info {};
    if (::stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    StaticFile file;
    file.path = *resolved;
    file.contentType = std::string(*type);
    file.size = static_cast<std::uint64_t>(info.st_size);
    char tag[64];
    // Hexadecimal size, seconds and nanoseconds: 4096 bytes modified at second 16 exactly gives
    // "1000-10-0", quotes included. Three 64-bit values need at most 53 bytes with quotes, dashes
    // and terminator, so the buffer holds them.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx-%lx\"", static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<long>(info.st_mtim.tv_nsec));
    file.etag = tag;
    return file;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view etag) {
    if (trim(ifNoneMatch) == "*")
        return true;
    while (!ifNoneMatch.empty()) {
        // Splitting at commas fits the tags made above, which contain only hexadecimal digits and
        // dashes between their quotes.
        const auto comma = ifNoneMatch.find(',');
        std::string_view candidate = trim(ifNoneMatch.substr(0, comma));
        // The weak prefix is dropped before comparing, so W/"1000-10-0" matches "1000-10-0".
        if (candidate.substr(0, 2) == "W/")
            candidate.remove_prefix(2);
        if (!candidate.empty() && candidate == etag)
            return true;
        if (comma == std::string_view::npos)
            break;
        ifNoneMatch.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace corvane::server
