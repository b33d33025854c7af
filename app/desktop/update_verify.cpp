/*
 * Decides whether a downloaded update may be installed, using its length and a signature checked
 * by libsodium. Both entry points decode through decodeBase64, so a key accepted by
 * isUpdatePublicKey is also accepted by verifyUpdateFile. The checks run from cheap to costly, and
 * the first that fails gives the text to show.
 */
#include "desktop/update_verify.h"

#include <QByteArray>
#include <QFile>

#include <optional>

#include <sodium.h>

namespace corvane {

namespace {

// Gives a value only when the text decodes to exactly `size` bytes. libsodium reads a fixed number
// of bytes from the bare pointers it gets, so this check is what keeps it within the buffers.
// Whitespace around the text is tolerated, but an invalid character fails the decoding instead of
// being skipped.
std::optional<QByteArray> decodeBase64(const QString& text, qsizetype size) {
    const auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

bool isUpdatePublicKey(const QString& publicKeyBase64) {
    return decodeBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES).has_value();
}

QString verifyUpdateFile(const QString& path, qint64 expectedLength, const QString& signatureBase64,
                         const QString& publicKeyBase64) {
    const auto key = decodeBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
    if (!key)
        return QStringLiteral("Questa copia di Corvane non ha una chiave valida per verificare gli "
                              "aggiornamenti: nessun aggiornamento può essere installato.");
    if (expectedLength < 0)
        return QStringLiteral("Il feed non indica la dimensione dell'aggiornamento.");
    const auto signature = decodeBase64(signatureBase64, crypto_sign_BYTES);
    if (!signature)
        return QStringLiteral("L'aggiornamento non ha una firma valida nel feed.");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Impossibile leggere il file scaricato: ") + file.errorString();
    // Compared before reading, so a file of the wrong size is not loaded into memory.
    if (file.size() != expectedLength)
        return QStringLiteral("Il file scaricato ha una dimensione diversa da quella attesa (%1 byte invece "
                              "di %2).")
            .arg(file.size())
            .arg(expectedLength);
    const QByteArray content = file.readAll();
    // A read that stops early gives fewer bytes than the size just checked.
    if (content.size() != expectedLength)
        return QStringLiteral("Impossibile leggere il file scaricato: ") + file.errorString();
    // Returns 1 when the library was already initialised, so only a negative result is a failure.
    if (sodium_init() < 0)
        return QStringLiteral("Impossibile verificare la firma dell'aggiornamento.");
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.constData());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->constData()), bytes,
                                    static_cast<unsigned long long>(content.size()),
                                    reinterpret_cast<const unsigned char*>(key->constData())) != 0)
        return QStringLiteral("La firma dell'aggiornamento non corrisponde: il file non proviene da "
                              "Corvane o è stato alterato.");
    return {};
}

} // namespace corvane
