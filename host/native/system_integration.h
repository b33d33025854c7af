#pragma once

#include "core/method_channel.h"

#include <QString>
#include <QVariantMap>

// The native side of `corvane/system`: start at login.
namespace corvane::native::SystemIntegration {

// Answers one call of the channel: "autostartSupported", "autostartEnabled" and
// "setAutostart" {"enabled": bool}, each with a boolean; a failure to change the setting is the
// error "autostart" with a message ready to show. Other methods are not implemented.
MethodResult handle(const QString& method, const QVariantMap& arguments);

// The file whose presence starts the program at login.
QString autostartFile();

// The program path as one argument of a desktop entry's Exec line.
QString execArgument(const QString& program);

} // namespace corvane::native::SystemIntegration
