#pragma once

#include <QString>

namespace corvane {

// Checks a downloaded update against what its feed promised: exactly `expectedLength` bytes and
// a valid Ed25519 signature (Base64, as in the appcast's sparkle:edSignature) of the whole file
// by the key `publicKeyBase64` (Base64 of 32 bytes). Returns an empty text when the file may be
// installed, otherwise the reason in Italian, ready to show. Does not delete anything.
QString verifyUpdateFile(const QString& path, qint64 expectedLength, const QString& signatureBase64,
                         const QString& publicKeyBase64);

// Whether a text is Base64 of exactly 32 bytes, the size of an Ed25519 public key.
bool isUpdatePublicKey(const QString& publicKeyBase64);

} // namespace corvane
