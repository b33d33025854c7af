#pragma once

#include <QFuture>
#include <QString>

namespace corvane {

// True on every platform this program runs on: code paths the desktop build guards with it are
// always taken.
inline constexpr bool isDesktop = true;

// The name this system goes by towards the server (the hello message, the update feed): "linux"
// here, "macos" on macOS.
QString platformName();

// The computer's name: the pretty host name of the machine (PRETTY_HOSTNAME in machineInfoFile)
// when there is one, else the local host name. Never fails.
QString deviceName(const QString& machineInfoFile = QStringLiteral("/etc/machine-info"));

// The folder that receives files: the user's Downloads folder, or the documents folder when the
// platform reports none. Created with its parents before it is returned; throws
// std::runtime_error when it cannot be created.
QString receiveDirectory();
// The same rule with the two candidate folders given (empty = not reported).
QString receiveDirectory(const QString& downloads, const QString& documents);

// Opens the folder in the file manager (xdg-open) and finishes when the command has ended;
// its output and exit status are ignored.
QFuture<void> revealDirectory(const QString& path);

// X11 has no accessibility permission for posting input: nothing to open, finishes at once.
QFuture<void> openAccessibilitySettings();

} // namespace corvane
