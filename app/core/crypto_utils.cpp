/*
 * Provides random bytes, derives keys from passwords and computes keyed proofs. Keys and salts
 * travel as Base64 text: the string deriveKey() delivers is in the form authProof() expects as its
 * key.
 */
#include "core/crypto_utils.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

#include <stdexcept>

namespace corvane {

QByteArray randomBytes(int n) {
    // Left uninitialized because the loop below writes each byte.
    QByteArray bytes(n, Qt::Uninitialized);
    auto* generator = QRandomGenerator::system();
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(generator->bounded(256));
    return bytes;
}

QString randomBase64(int n) {
    return QString::fromLatin1(randomBytes(n).toBase64());
}

QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, int iterations) {
    QByteArray key(32, Qt::Uninitialized);
    // The size of key sets the output length. The salt is passed with its size, so zero bytes in
    // it count too.
    const int ok = PKCS5_PBKDF2_HMAC(
        password.constData(), static_cast<int>(password.size()),
        reinterpret_cast<const unsigned char*>(salt.constData()), static_cast<int>(salt.size()), iterations,
        EVP_sha256(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data()));
    if (ok != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt) {
    return pbkdf2(password, salt, pbkdf2Iterations);
}

// An exception thrown by pbkdf2() in the worker is stored in the future and rethrown when the
// result is read.
QFuture<QString> deriveKey(const QString& password, const QString& salt) {
    // Copies, not references: the caller's strings may be gone before the worker starts.
    return QtConcurrent::run([password, salt] {
        const QByteArray key = pbkdf2(password.toUtf8(), QByteArray::fromBase64(salt.toLatin1()));
        return QString::fromLatin1(key.toBase64());
    });
}

QString authProof(const QString& key, const QString& nonce, const QString& first, const QString& second) {
    // The default decoding skips invalid characters and would silently yield a different key; the
    // strict mode reports them.
    const auto decoded =
        QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw std::invalid_argument("the key is not valid Base64");
    // The order counts: swapping first and second gives a different proof.
    const QByteArray message = (nonce + u':' + first + u':' + second).toUtf8();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message, *decoded, QCryptographicHash::Sha256).toBase64());
}

} // namespace corvane
