#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>

namespace corvane {

// The command that installs a downloaded package through the system's privileged installer:
// pkexec asks for an administrator's password, apt-get installs the file and whatever it needs.
// The file is an absolute path, so apt-get takes it as a file, never as an option or a name.
QStringList installCommand(const QString& packageFile);

// Whether the running program is the one the Debian package corvane installed (dpkg says which
// package owns the file). A developer's build is not, and updates are not installed over it.
bool installedFromPackage(const QString& programPath);

// Runs an install command; fails with UpdateError carrying the Italian reason.
QFuture<void> runInstallCommand(const QStringList& command, QObject* context);

// The file name an update of `version` is saved under: only characters a version may hold.
QString updateFileName(const QString& version);

} // namespace corvane
