#include "wayland/remote_desktop.h"

namespace corvane::wayland {

QVariantMap RemoteDesktopGrant::inputTarget() const {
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

} // namespace corvane::wayland
