#pragma once

#include <QString>

namespace corvane {

// The names both ends of a channel must agree on, in one place.

// The named method channels from the application to the program's native services.
inline const QString inputChannel = QStringLiteral("corvane/input");
inline const QString systemChannel = QStringLiteral("corvane/system");

// The label of a session's one data channel, which the host creates.
inline const QString dataChannelLabel = QStringLiteral("data");

} // namespace corvane
