#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {

// The update feed: plain files of one folder served at /updates/<name>.

// A name that cannot leave the folder: letters, digits, '.', '-', '_', not starting with a dot.
bool isPlainFileName(std::string_view name);
// The file for a request target ("/updates/appcast-linux.xml?x=1"), or nullopt for a 404: not
// under /updates/, not a plain name, no folder configured, or not a regular file.
std::optional<std::string> updateFileFor(const std::string& folder, std::string_view target);
std::string contentTypeFor(std::string_view name);
// The real path of folder/relative (symbolic links resolved) when it lies inside the real path of
// the folder, else nullopt: a link may point inside the folder, never out of it.
std::optional<std::string> resolvedInside(const std::string& folder, const std::string& path);

} // namespace corvane::server
