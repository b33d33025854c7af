/*
 * Turns a grant into the argument map for the input side and reads a stream's rectangle out of its
 * D-Bus properties.
 */
#include "wayland/remote_desktop.h"

#include <QDBusArgument>

namespace corvane::wayland {

QVariantMap RemoteDesktopGrant::inputTarget() const {
    // node is unsigned 32-bit, so it is widened to qint64 to keep ids above 2147483647 positive.
    QVariantMap target{{QStringLiteral("backend"),
                        backend == Backend::portal ? QStringLiteral("portal") : QStringLiteral("mutter")},
                       {QStringLiteral("session"), session},
                       {QStringLiteral("node"), qint64(node)},
                       {QStringLiteral("width"), area.width()},
                       {QStringLiteral("height"), area.height()}};
    if (!stream.isEmpty())
        target.insert(QStringLiteral("stream"), stream);
    return target;
}

QRect streamArea(const QVariantMap& properties) {
    // A missing key, or a value not held as a QDBusArgument, leaves both numbers 0, so absent
    // properties give an empty rectangle at the origin.
    const auto pair = [&properties](const QString& key) {
        int first = 0, second = 0;
        const QVariant value = properties.value(key);
        if (value.canConvert<QDBusArgument>()) {
            const QDBusArgument argument = value.value<QDBusArgument>();
            argument.beginStructure();
            argument >> first >> second;
            argument.endStructure();
        }
        return QPoint(first, second);
    };
    const QPoint size = pair(QStringLiteral("size"));
    return QRect(pair(QStringLiteral("position")), QSize(size.x(), size.y()));
}

} // namespace corvane::wayland
