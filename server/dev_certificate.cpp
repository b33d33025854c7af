/*
 * Keeps a private CA and a server certificate for local development in one folder, and makes the
 * whole set anew when a needed file is missing or close to expiry. ensureDevCertificate drives it:
 * generate two keys, build two unsigned certificates, set issuers and extensions, sign both with
 * the CA key, then write the files. The signature covers names and extensions, so these must be
 * complete before signing. OpenSSL objects are held by unique_ptr and freed on the early returns
 * too.
 */
#include "dev_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

namespace corvane::server {

namespace {

// The deleters need no null check, because unique_ptr does not call them for a null pointer.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

// Used for both the CA and the server certificate, so they expire together. In seconds it is 825 *
// 24 * 3600 = 71280000, which fits even a 32-bit long.
constexpr long validDays = 825;

Key newKey() {
    return Key(EVP_EC_gen("P-256"));
}

// `issuer` is the certificate itself for the CA. The context lets OpenSSL work out values such as
// "hash" from the subject's key and "keyid:always" from the issuer's key identifier.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not this succeeds.
    const bool ok = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

// Returns a certificate without issuer, extensions or signature; the caller adds them.
Cert newCertificate(EVP_PKEY* key, const char* commonName) {
    Cert cert(X509_new());
    if (!cert)
        return nullptr;
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    // With the top bit clear, the serial is positive in DER without an extra leading byte.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Starts an hour ago, so that a client with a slightly slow clock accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Corvane development"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    return cert;
}

// Writes beside the target and renames at the end, so a reader finds the old file or the complete
// new one. The mode is set before `write` puts any content in, which matters for the private keys.
bool writePem(const std::string& path, mode_t mode, const std::function<bool(std::FILE*)>& write) {
    const std::string temporary = path + ".tmp";
    File file(std::fopen(temporary.c_str(), "w"));
    if (!file)
        return false;
    ::chmod(temporary.c_str(), mode);
    if (!write(file.get()) || std::fflush(file.get()) != 0)
        return false;
    // Closes the file before the rename.
    file.reset();
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// True when the certificate file exists and stays valid for at least a week.
bool stillValid(const std::string& path) {
    File file(std::fopen(path.c_str(), "r"));
    if (!file)
        return false;
    // Reads just the first certificate in the file. In server.pem that is the server's own, as the
    // CA follows it.
    Cert cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return false;
    std::time_t inAWeek = std::time(nullptr) + 7 * 24 * 3600;
    // X509_cmp_time returns 0 on an error, so an unreadable date counts as expired.
    return X509_cmp_time(X509_get0_notAfter(cert.get()), &inAWeek) > 0;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

std::optional<DevCertificate> ensureDevCertificate(const std::string& folder, std::string& error) {
    ::mkdir(folder.c_str(), 0700);
    DevCertificate out{folder + "/ca.pem", folder + "/server.pem", folder + "/server-key.pem"};
    // The CA key is not looked for, because a renewal never reuses it. Renewal brings a new CA, so
    // clients that trusted the earlier ca.pem need the new one.
    if (exists(out.keyFile) && stillValid(out.caFile) && stillValid(out.certFile))
        return out;

    const Key caKey = newKey();
    const Key serverKey = newKey();
    if (!caKey || !serverKey) {
        error = "cannot generate keys for the development certificate";
        return std::nullopt;
    }
    const Cert ca = newCertificate(caKey.get(), "Corvane development CA");
    const Cert server = newCertificate(serverKey.get(), "localhost");
    if (!ca || !server) {
        error = "cannot create the development certificate";
        return std::nullopt;
    }
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    // Order matters: the CA's subject key identifier must exist before the server's authority key
    // identifier is derived from it. pathlen:0 lets this CA sign end certificates but no further
    // CAs. The alternative names are what clients match, so another host name would have to be
    // added there.
    const bool extended =
        addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
        addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
        addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
        addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
        addExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
        addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // X509_sign returns the signature's size, or 0 on failure.
    if (!extended || X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0 ||
        X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        error = "cannot sign the development certificate";
        return std::nullopt;
    }
    // Stops at the first failure, with server.pem last. On a first run that leaves server.pem
    // absent, so the next call starts over.
    const bool written =
        writePem(out.keyFile, 0600,
                 [&](std::FILE* f) {
                     return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
                            1;
                 }) &&
        writePem(folder + "/ca-key.pem", 0600,
                 [&](std::FILE* f) {
                     return PEM_write_PrivateKey(f, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
                 }) &&
        writePem(out.caFile, 0644, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }) &&
        writePem(out.certFile, 0644, [&](std::FILE* f) {
            // The server's certificate comes first and its issuer after it, the order TLS expects
            // in a chain file.
            return PEM_write_X509(f, server.get()) == 1 && PEM_write_X509(f, ca.get()) == 1;
        });
    if (!written) {
        error = "cannot write the development certificate into " + folder;
        return std::nullopt;
    }
    return out;
}

} // namespace corvane::server
