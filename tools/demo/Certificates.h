// The service's local certificate authority and its server certificate for
// localhost, 127.0.0.1 and ::1, kept in the state folder. Created on the
// first start, reused afterwards (the server certificate is renewed from the
// CA when it is missing or about to expire). Called once at start-up.
#pragma once

#include <string>

namespace demo {

struct CertificatePaths {
    std::string caCertificate;      // <state>/ca.pem, the file clients trust
    std::string serverCertificate;  // <state>/server.pem
    std::string serverKey;          // <state>/server-key.pem (owner-only)
};

// Makes sure the CA and the server certificate exist in stateDir (created
// with owner-only permissions when missing). Throws std::runtime_error with
// a readable text on any failure.
CertificatePaths ensureCertificates(const std::string& stateDir);

// The token signing key: 32 random bytes kept in <state>/jwt.key (owner-only),
// created on the first start. Throws std::runtime_error on failure.
std::string ensureSigningKey(const std::string& stateDir);

// The control endpoint's token: 32 random bytes as hex in
// <state>/control.token (owner-only), created on the first start, which
// tests send in the X-Demo-Control header. Throws std::runtime_error.
std::string ensureControlToken(const std::string& stateDir);
std::string controlTokenPath(const std::string& stateDir);

}  // namespace demo
