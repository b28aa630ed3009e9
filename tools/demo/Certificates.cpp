/*
 * Keeps a small certificate authority, a server certificate for localhost, a signing key and a
 * control token as files in one state folder, and makes anew what is missing or no longer usable.
 * ensureCertificates settles the CA pair first, since a new CA forces a new server certificate.
 * Text that cannot be parsed leads to a new file, while failed reads and writes throw. The two
 * secrets follow the same pattern, with a strict format check in place of parsing.
 */
#include "Certificates.h"

#include "Crypto.h"
#include "Log.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace demo {
namespace {

constexpr long kCaValidityDays = 3650;
constexpr long kServerValidityDays = 397;
// Counted in whole days and applied to the CA and the server certificate alike, but only when
// ensureCertificates runs.
constexpr long kRenewBeforeDays = 7;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates each level in turn: for /a/b it calls mkdir on /a and then on /a/b. A level that exists
// is left as it is, mode included; the 0700 applies only to folders made here.
void makeDirectories(const std::string& path) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') partial.push_back('/');
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::runtime_error("cannot create the folder " + partial + ": " + std::strerror(errno));
        }
        partial += "/";
    }
}

// Writes through a temporary file and a rename, so a reader never sees half a
// file (tools/run.sh waits for ca.pem to appear).
void writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
    std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    ::fchmod(fileno(f), mode);
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose flushes the buffered bytes, so a full disk may show only here. It stands before the
    // && so that the file is closed even when fwrite failed.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

PkeyPtr generateKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot generate a P-256 key");
    return key;
}

// The BIO owns the bytes that BIO_get_mem_data points at, so they are copied into the string
// before BIO_free. No passphrase is set, and keyFromPem expects none.
std::string keyToPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string certToPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

// Reads straight from the caller's string. Text without a readable key gives an empty pointer, not
// an exception, so ensureCertificates can make a new one.
PkeyPtr keyFromPem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

X509Ptr certFromPem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// Builds the extension from its textual form. The context names both certificates because some
// values are computed from them: hash is taken from the public key of cert, and keyid:always
// copies the issuer's subject key identifier. So cert needs its key set first, and the CA must
// already carry its identifier.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error(std::string("cannot build the certificate extension ") + OBJ_nid2sn(nid));
    // X509_add_ext stores a copy, so the extension made above still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509Ptr newCertificate(EVP_PKEY* key, const char* commonName, long days) {
    X509Ptr cert(X509_new());
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // Seven random bytes are 14 hex digits, at most 56 bits, so stoull cannot overflow; setting
    // the lowest bit turns a draw of 0 into 1.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()),
                            std::stoull(randomHex(7), nullptr, 16) | 1ULL);  // positive, non-zero
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Orbalune demo"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign the certificate");
}

// Without a start time, ASN1_TIME_diff measures from now. 6 days and 23 hours give days = 6, which
// is soon; exactly 7 days are not, and a past date gives zero or less. A date that cannot be read
// counts as soon.
bool expiresSoon(X509* cert) {
    int days = 0, seconds = 0;
    if (!ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert))) return true;
    return days < kRenewBeforeDays;
}

// Makes a new key with each certificate. The key file is written first; if the run stops before
// the certificate follows, an older certificate no longer matches it, and the check in
// ensureCertificates replaces both at the next start.
void createServerCertificate(EVP_PKEY* caKey, X509* caCert, const CertificatePaths& paths) {
    PkeyPtr key = generateKey();
    X509Ptr cert = newCertificate(key.get(), "localhost", kServerValidityDays);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert));
    addExtension(cert.get(), caCert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), caCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), caCert, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), caCert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    addExtension(cert.get(), caCert, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), caCert, NID_authority_key_identifier, "keyid:always");
    // The signature covers the fields and extensions set above, so it has to come after the last
    // change.
    sign(cert.get(), caKey);
    writeFileAtomically(paths.serverKey, keyToPem(key.get()), 0600);
    writeFileAtomically(paths.serverCertificate, certToPem(cert.get()), 0644);
}

}  // namespace

CertificatePaths ensureCertificates(const std::string& stateDir) {
    makeDirectories(stateDir);
    CertificatePaths paths{stateDir + "/ca.pem", stateDir + "/server.pem", stateDir + "/server-key.pem"};
    const std::string caKeyPath = stateDir + "/ca-key.pem";

    PkeyPtr caKey;
    X509Ptr caCert;
    if (fileExists(paths.caCertificate) && fileExists(caKeyPath)) {
        caKey = keyFromPem(readFile(caKeyPath));
        caCert = certFromPem(readFile(paths.caCertificate));
        // Both files parsed, but an expiring CA or a key that does not fit it is dropped as a
        // pair, so newCa below becomes true.
        if (caKey && caCert &&
            (expiresSoon(caCert.get()) || X509_check_private_key(caCert.get(), caKey.get()) != 1)) {
            caKey.reset();
            caCert.reset();
        }
    }
    bool newCa = !caKey || !caCert;
    if (newCa) {
        logInfo("Creating a certificate authority in %s", stateDir.c_str());
        caKey = generateKey();
        caCert = newCertificate(caKey.get(), "Orbalune demo CA", kCaValidityDays);
        X509_set_issuer_name(caCert.get(), X509_get_subject_name(caCert.get()));
        addExtension(caCert.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(caCert.get(), caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(caCert.get(), caCert.get(), NID_subject_key_identifier, "hash");
        sign(caCert.get(), caKey.get());
        // The server certificate goes first, so ca.pem never names a CA
        // whose server certificate is missing.
        ::unlink(paths.caCertificate.c_str());
        // With ca.pem gone, a stop from here until the final write leaves a folder that the next
        // start treats as having no CA.
        writeFileAtomically(caKeyPath, keyToPem(caKey.get()), 0600);
    }

    bool renewServer = newCa || !fileExists(paths.serverCertificate) || !fileExists(paths.serverKey);
    if (!renewServer) {
        X509Ptr server = certFromPem(readFile(paths.serverCertificate));
        PkeyPtr serverKey = keyFromPem(readFile(paths.serverKey));
        // The null checks come first because the calls after them use both pointers.
        // X509_check_issued catches a server certificate left from another CA: the names alone
        // would match, as each CA made here has the same one, but the key identifiers differ.
        renewServer = !server || !serverKey || expiresSoon(server.get()) ||
                      X509_check_private_key(server.get(), serverKey.get()) != 1 ||
                      X509_check_issued(caCert.get(), server.get()) != X509_V_OK;
    }
    if (renewServer) {
        logInfo("Creating the server certificate for localhost, 127.0.0.1 and ::1");
        createServerCertificate(caKey.get(), caCert.get(), paths);
    }
    if (newCa) writeFileAtomically(paths.caCertificate, certToPem(caCert.get()), 0644);
    return paths;
}

// Gives back the 32 raw bytes, while the file holds them as 64 hex digits: "0a" becomes the byte
// 10. Text of another length, or with upper-case digits, is replaced by a new key.
std::string ensureSigningKey(const std::string& stateDir) {
    makeDirectories(stateDir);
    const std::string path = stateDir + "/jwt.key";
    if (fileExists(path)) {
        std::string hex = readFile(path);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' '))
            hex.pop_back();
        if (hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos) {
            std::string key;
            for (size_t i = 0; i < hex.size(); i += 2)
                key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            return key;
        }
        logInfo("The signing key in %s is unreadable; creating a new one", path.c_str());
    }
    std::string hex = randomHex(32);
    writeFileAtomically(path, hex + "\n", 0600);
    std::string key;
    for (size_t i = 0; i < hex.size(); i += 2)
        key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return key;
}

// Unlike the signing key, the token is returned as its 64 hex characters, without the line end
// that is stored after it.
std::string ensureControlToken(const std::string& stateDir) {
    makeDirectories(stateDir);
    const std::string path = controlTokenPath(stateDir);
    if (fileExists(path)) {
        std::string token = readFile(path);
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
            token.pop_back();
        if (token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos)
            return token;
        logInfo("The control token in %s is unreadable; creating a new one", path.c_str());
    }
    const std::string token = randomHex(32);
    writeFileAtomically(path, token + "\n", 0600);
    return token;
}

std::string controlTokenPath(const std::string& stateDir) { return stateDir + "/control.token"; }

}  // namespace demo
