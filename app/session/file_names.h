#pragma once

#include <QString>

namespace corvane {

// The name under which a received file is stored: the last component after any "/" or "\\",
// control characters and <>:"|?* replaced by "_", trimmed; "file" for nothing, "." or "..".
QString safeName(const QString& name);
// The first unused path in `folder` for `name`: the name itself, then "base (k).ext".
QString uniqueFile(const QString& folder, const QString& name);

} // namespace corvane
