// Certificates for TLS tests, generated with the openssl command into a fresh
// temporary folder that is removed again: a test certificate authority, a
// server certificate for localhost and 127.0.0.1 signed by it, one for another
// host name signed by it, and a self-signed localhost certificate nobody
// trusts. Clients trust the CA through caCertPath() (the same mechanism as the
// build's extra CA bundle). Generation throws std::runtime_error on failure.
#pragma once

#include <string>

namespace testsupport {

struct CertificateFiles {
    std::string certPath;  // PEM certificate
    std::string keyPath;   // PEM private key, unencrypted
};

class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // One set per test process, generated on first use; thread-safe.
    static const TestCertificates& shared();

    const std::string& directory() const { return folder; }
    // The CA's certificate: the PEM bundle a client should trust.
    const std::string& caCertPath() const { return caFile; }
    // localhost and 127.0.0.1, signed by the CA.
    const CertificateFiles& localhost() const { return localhostFiles; }
    // "other.invalid" only, signed by the CA: wrong for localhost.
    const CertificateFiles& otherHost() const { return otherHostFiles; }
    // localhost and 127.0.0.1, self-signed: not trusted.
    const CertificateFiles& selfSigned() const { return selfSignedFiles; }

    static constexpr const char* otherHostName = "other.invalid";

private:
    std::string folder;
    std::string caFile;
    std::string caKeyFile;
    CertificateFiles localhostFiles;
    CertificateFiles otherHostFiles;
    CertificateFiles selfSignedFiles;
};

}  // namespace testsupport
