/*
 * Wraps libsodium, and OpenSSL for HMAC-SHA1, in functions that take and return standard
 * containers. Output buffers are sized from the libraries' constants and, where needed, cut to the
 * real length. Operations that can fail on their input or on resources return nullopt or false
 * instead of throwing. loadOrCreateKeyFile yields a key of the size SecretBox needs, so the two
 * together keep stored data readable across restarts.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::server {

bool initCrypto() {
    // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so
    // calling this again does no harm.
    return sodium_init() >= 0;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randombytes_buf(out.data(), out.size());
    return out;
}

// For a die, low 1 and high 6 give a span of 6, and `limit` is the largest multiple of 6 that
// fits. Draws from `limit` up are thrown away, as they would favour the low results. A draw of 10
// gives 1 + 10 % 6 = 5.
std::uint64_t randomBetween(std::uint64_t low, std::uint64_t high) {
    const std::uint64_t span = high - low + 1;
    // Rejection sampling keeps the result uniform.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    std::uint64_t value = 0;
    do {
        randombytes_buf(&value, sizeof value);
    } while (value >= limit);
    return low + value % span;
}

std::string randomToken(std::size_t count) {
    const Bytes raw = randomBytes(count);
    // The encoded length includes the terminating NUL that libsodium writes, which the resize
    // below removes: 32 bytes need a buffer of 44 and leave 43 characters.
    std::string out(sodium_base64_ENCODED_LEN(count, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Bytes sha256(std::string_view data) {
    Bytes out(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return out;
}

std::string base64Encode(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Bytes hmacSha1(std::string_view key, std::string_view message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
    // The buffer had room for the largest digest; SHA-1 fills 20 bytes of it.
    out.resize(length);
    return out;
}

std::optional<std::string> hashPassword(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    // Fails when the memory Argon2id needs cannot be had, so nullopt says nothing about the
    // password itself.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return std::string(out);
}

// Cost and salt are read from the hash, so existing hashes still verify after the limits in
// hashPassword change.
bool verifyPassword(const std::string& hash, std::string_view password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The key must hold keySize bytes: libsodium reads that many, whatever the vector's length.
SecretBox::SecretBox(Bytes key) : m_key(std::move(key)) {}

Bytes SecretBox::seal(std::string_view plaintext) const {
    Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
    // A fresh nonce for each call, since one must not be used twice with the same key. It goes in
    // front because open needs it: 24 bytes of nonce, 16 of tag, then the ciphertext.
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                          out.data(), m_key.data());
    return out;
}

std::optional<std::string> SecretBox::open(const Bytes& sealed) const {
    // Keeps the subtraction below from wrapping around. Exactly 40 bytes is valid and opens to an
    // empty string.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return std::nullopt;
    std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(out.data()), sealed.data() + crypto_secretbox_NONCEBYTES,
            sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(), m_key.data()) != 0)
        return std::nullopt;
    return out;
}

std::optional<Bytes> loadOrCreateKeyFile(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0)
            ::fchmod(fd, 0600);
        Bytes key(SecretBox::keySize);
        const ssize_t got = ::read(fd, key.data(), key.size());
        ::close(fd);
        if (got != static_cast<ssize_t>(key.size())) {
            error =
                "the key file " + path + " is damaged (expected " + std::to_string(key.size()) + " bytes)";
            return std::nullopt;
        }
        return key;
    }
    // Only a missing file leads to a new key. Replacing one that exists but cannot be read would
    // make everything sealed with it unreadable.
    if (errno != ENOENT) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Bytes key = randomBytes(SecretBox::keySize);
    // O_EXCL makes creation fail if another process made the file in the meantime, instead of
    // overwriting its key.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // A partial file is removed, or the next start would find it and report it as damaged.
    if (!written || !synced) {
        ::unlink(path.c_str());
        error = "cannot write " + path;
        return std::nullopt;
    }
    return key;
}

bool equalSecrets(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace corvane::server
