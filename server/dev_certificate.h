#pragma once

#include <optional>
#include <string>

namespace corvane::server {

struct DevCertificate {
    std::string caFile;   // the authority a development client trusts
    std::string certFile; // server certificate followed by the CA
    std::string keyFile;  // server private key, owner-only
};

// A development CA and a server certificate for localhost and 127.0.0.1, made once in
// `folder` and reused while valid. For development only: the CA key stays beside it.
std::optional<DevCertificate> ensureDevCertificate(const std::string& folder, std::string& error);

} // namespace corvane::server
