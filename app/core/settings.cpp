/*
 * Supplies connection settings, read from the environment at each call or taken from build
 * constants.
 */
#include "core/settings.h"

#include "core/build_settings.h"

#include <QJsonObject>

namespace corvane {

QString serverUrl() {
    // A variable set to an empty string counts as unset.
    const QString fromEnv = qEnvironmentVariable("CORVANE_SERVER_URL");
    return fromEnv.isEmpty() ? QString::fromUtf8(build::serverUrl) : fromEnv;
}

QString serverCaFile() {
    return qEnvironmentVariable("CORVANE_SERVER_CA");
}

QJsonArray defaultIceServers() {
    return QJsonArray{QJsonObject{{QStringLiteral("urls"), QString::fromUtf8(build::defaultStunServer)}}};
}

QStringList iceAddresses() {
    QStringList result;
    for (const QString& part :
         qEnvironmentVariable("CORVANE_ICE_ADDRESSES").split(u',', Qt::SkipEmptyParts)) {
        // SkipEmptyParts keeps pieces made of spaces, so they are dropped after trimming: "a, ,b"
        // gives a and b.
        const QString address = part.trimmed();
        if (!address.isEmpty())
            result << address;
    }
    return result;
}

} // namespace corvane
