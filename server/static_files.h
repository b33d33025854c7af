#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {

// The web page: the files of one folder ("webDir") served at the root, "/" being index.html.
// Every request revalidates (no-cache) against an ETag made of the file's size and modification
// time, so a changed page is never served stale and an unchanged one costs a 304.

struct StaticFile {
    std::string path; // resolved, inside the folder
    std::string contentType;
    std::string etag; // quoted, as sent
    std::uint64_t size = 0;
};

// The file for a request target ("/app.js?v=2"), or nullopt for a 404: no folder configured, a
// path segment that is not a plain name (see isPlainFileName; no "..", no hidden files, nothing
// percent-encoded), a type the page does not use, not a regular file, or a link out of the folder.
std::optional<StaticFile> staticFileFor(const std::string& folder, std::string_view target);

// Whether an If-None-Match header value names this ETag ("*", a list, weak forms included).
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

// The security headers every page response carries: the content policy allows only the page's
// own files and its same-origin WebSocket (no inline script or style, no framing).
inline constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; font-src 'self'; manifest-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace corvane::server
