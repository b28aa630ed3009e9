#include "network/TlsTrust.h"

#include "platform/BuildSettings.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace network {

namespace {

// Loaded stores by extra bundle path ("" for the system store alone). They
// live as long as the process; each client's context holds a reference.
std::mutex storesMutex;
// Never destroyed, so the stores stay reachable until the very end.
auto& stores = *new std::map<std::string, X509_STORE*>;

// The system's certificate folder as the library's default paths name it:
// the environment's SSL_CERT_DIR when set, else the build's folder. Read
// once, so every store lists and every client names the same folder.
const std::string& certificateFolder() {
    static const std::string folder = [] {
        const char* fromEnvironment = std::getenv(X509_get_default_cert_dir_env());
        if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
            return std::string(fromEnvironment);
        }
        return std::string(X509_get_default_cert_dir());
    }();
    return folder;
}

// The system's default locations plus the bundle; nullptr when the bundle
// cannot be loaded (not remembered, so a file that appears later is used).
X509_STORE* loadStore(const std::string& extraCaBundle) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
    }
    X509_STORE_set_default_paths(store);
    // The folder every client names again at its first connection (below):
    // already listed, that is a lookup and never a change to the store, which
    // other threads may be verifying with at that moment.
    X509_LOOKUP* folders = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (folders != nullptr) {
        X509_LOOKUP_add_dir(folders, certificateFolder().c_str(), X509_FILETYPE_PEM);
    }
    if (!extraCaBundle.empty() && X509_STORE_load_file(store, extraCaBundle.c_str()) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

X509_STORE* sharedStore(const std::string& extraCaBundle) {
    std::lock_guard<std::mutex> lock(storesMutex);
    const auto found = stores.find(extraCaBundle);
    if (found != stores.end()) {
        return found->second;
    }
    X509_STORE* store = loadStore(extraCaBundle);
    if (store != nullptr) {
        stores.emplace(extraCaBundle, store);
    }
    return store;
}

}  // namespace

std::string defaultCaBundle() { return buildsettings::caBundle; }

bool refusedForOldTls(std::uint64_t backendError) {
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(backendError));
    return backendError != 0 &&
           (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
            reason == SSL_R_NO_PROTOCOLS_AVAILABLE || reason == SSL_R_VERSION_TOO_LOW);
}

void preloadTlsTrust(const std::string& extraCaBundle) {
    try {
        certificateFolder();
        sharedStore(extraCaBundle);
    } catch (...) {
        // The first request reads it then, and reports what fails.
    }
}

void applyTlsTrust(httplib::SSLClient& client, const std::string& extraCaBundle) {
    client.enable_server_certificate_verification(true);
    client.enable_server_hostname_verification(true);
    auto* context = static_cast<SSL_CTX*>(client.tls_context());
    X509_STORE* store = sharedStore(extraCaBundle);
    if (context != nullptr && store != nullptr) {
        SSL_CTX_set1_cert_store(context, store);
        // Left without a location of its own the library loads the system
        // store into the context (the shared store) again at the first
        // connection. Named exactly as the store lists it, the certificate
        // folder is found there and nothing is added: a folder the store
        // lacked would be added by every client's first connection at once,
        // from many threads, into a store the library does not lock for it.
        client.set_ca_cert_path("", certificateFolder());
        return;
    }
    // The bundle cannot be read: hand it to the library, which then fails
    // every request of this client with its certificate loading error.
    if (context != nullptr) {
        SSL_CTX_set_default_verify_paths(context);
    }
    if (!extraCaBundle.empty()) {
        client.set_ca_cert_path(extraCaBundle);
    }
}

}  // namespace network
