#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

using Bytes = std::vector<unsigned char>;

// Must run once before any other function here; false when libsodium cannot start.
bool initCrypto();

Bytes randomBytes(std::size_t count);
// A uniformly random integer in [low, high].
std::uint64_t randomBetween(std::uint64_t low, std::uint64_t high);
// URL-safe Base64 without padding of `count` random bytes: used for tokens.
std::string randomToken(std::size_t count = 32);

Bytes sha256(std::string_view data);
std::string base64Encode(const unsigned char* data, std::size_t size);
inline std::string base64Encode(const Bytes& data) {
    return base64Encode(data.data(), data.size());
}
Bytes hmacSha1(std::string_view key, std::string_view message);

// Argon2id, self-describing string form (salt and parameters inside).
std::optional<std::string> hashPassword(std::string_view password);
bool verifyPassword(const std::string& hash, std::string_view password);

// Authenticated encryption at rest: random nonce followed by the secretbox ciphertext.
class SecretBox {
public:
    static constexpr std::size_t keySize = 32;
    explicit SecretBox(Bytes key);
    Bytes seal(std::string_view plaintext) const;
    std::optional<std::string> open(const Bytes& sealed) const;

private:
    Bytes m_key;
};

// The key kept in the data folder, readable by the owner only; created on first use.
std::optional<Bytes> loadOrCreateKeyFile(const std::string& path, std::string& error);

// Compares in constant time.
bool equalSecrets(std::string_view a, std::string_view b);

} // namespace corvane::server
