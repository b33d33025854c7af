/*
 * Finds the file behind an update request and supplies the name and link checks that the web
 * page's file lookup uses too. updateFileFor() accepts a single plain name after the prefix,
 * checks that it is a regular file, then lets resolvedInside() decide whether its real location is
 * within the folder. contentTypeFor() works from the name alone.
 */
#include "update_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::server {

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    // Explicit ASCII ranges do not depend on the locale. With '/' and '%' refused, a name is one
    // path component with nothing left to decode.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_';
    });
}

std::optional<std::string> updateFileFor(const std::string& folder, std::string_view target) {
    constexpr std::string_view prefix = "/updates/";
    if (folder.empty())
        return std::nullopt;
    if (const auto query = target.find_first_of("?#"); query != std::string_view::npos)
        target = target.substr(0, query);
    // substr() shortens to what is there, so a target shorter than the prefix simply compares
    // unequal.
    if (target.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    const std::string_view name = target.substr(prefix.size());
    if (!isPlainFileName(name))
        return std::nullopt;
    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    path += name;
    struct stat info {};
    // stat() follows symbolic links, so a link to a regular file gets past this test; the call
    // below checks where it leads.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return resolvedInside(folder, path);
}

std::optional<std::string> resolvedInside(const std::string& folder, const std::string& path) {
    char resolvedFolder[PATH_MAX];
    char resolvedFile[PATH_MAX];
    // realpath() fails for a path that does not exist, so a missing file or folder ends as
    // nullopt.
    if (!::realpath(folder.c_str(), resolvedFolder) || !::realpath(path.c_str(), resolvedFile))
        return std::nullopt;
    // The added slash makes the comparison stop at a component boundary: without it, "/srv/web2/x"
    // would pass as inside "/srv/web".
    const std::string inside = std::string(resolvedFolder) + "/";
    if (std::string_view(resolvedFile).substr(0, inside.size()) != inside)
        return std::nullopt;
    return std::string(resolvedFile);
}

std::string contentTypeFor(std::string_view name) {
    static const std::array<std::pair<std::string_view, std::string_view>, 10> types = {{
        {".xml", "application/xml"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".tar", "application/x-tar"},
        {".dmg", "application/x-apple-diskimage"},
        {".deb", "application/vnd.debian.binary-package"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".sig", "application/octet-stream"},
    }};
    // Only the end of the name counts, so "app.tar.gz" is gzip, not tar.
    for (const auto& [extension, type] : types)
        if (name.size() >= extension.size() && name.substr(name.size() - extension.size()) == extension)
            return std::string(type);
    return "application/octet-stream";
}

} // namespace corvane::server
