#include "core/crypto_utils.h"

#include <QRandomGenerator>

namespace corvane {

QByteArray randomBytes(int n) {
    QByteArray bytes(n, Qt::Uninitialized);
    auto* generator = QRandomGenerator::system();
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(generator->bounded(256));
    return bytes;
}

QString randomBase64(int n) { return QString::fromLatin1(randomBytes(n).toBase64()); }

} // namespace corvane
