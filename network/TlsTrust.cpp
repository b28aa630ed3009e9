#include "network/TlsTrust.h"

#include "platform/BuildSettings.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

namespace network {

namespace {

// The system store plus the extra bundle, parsed once per process and shared
// by every client: reading the system's certificates takes tens of
// milliseconds. Null when the extra bundle cannot be loaded (not retried).
// The stores live until the process ends, as clients of any thread hold them.
X509_STORE* sharedTrustStore(const std::string& extraCaBundle) {
    static std::mutex storesMutex;
    static auto* stores = new std::map<std::string, X509_STORE*>();  // guarded by storesMutex
    std::lock_guard<std::mutex> lock(storesMutex);
    const auto found = stores->find(extraCaBundle);
    if (found != stores->end()) {
        return found->second;
    }
    X509_STORE* store = X509_STORE_new();
    bool loaded = store != nullptr && X509_STORE_set_default_paths(store) == 1;
    if (loaded && !extraCaBundle.empty()) {
        loaded = X509_STORE_load_file(store, extraCaBundle.c_str()) == 1;
    }
    if (!loaded) {
        X509_STORE_free(store);
        store = nullptr;
    }
    stores->emplace(extraCaBundle, store);
    return store;
}

}  // namespace

std::string defaultCaBundle() { return buildsettings::caBundle; }

void applyTlsTrust(httplib::SSLClient& client, const std::string& extraCaBundle) {
    client.enable_server_certificate_verification(true);
    client.enable_server_hostname_verification(true);
    auto* context = static_cast<SSL_CTX*>(client.tls_context());
    X509_STORE* shared = context != nullptr ? sharedTrustStore(extraCaBundle) : nullptr;
    if (shared != nullptr && X509_STORE_up_ref(shared) == 1) {
        SSL_CTX_set_cert_store(context, shared);  // takes the reference
        // Keeps the library from loading the system store into it again on
        // the first connection: the system's hashed folder, already part of
        // the shared store, costs nothing.
        client.set_ca_cert_path("", X509_get_default_cert_dir());
        return;
    }
    // The library loads either the system store or a CA file, not both: load
    // the system's default locations into the context here, and let the
    // library add the extra file on its first connection (failing every
    // request when that file cannot be read).
    if (context != nullptr) {
        SSL_CTX_set_default_verify_paths(context);
    }
    if (!extraCaBundle.empty()) {
        client.set_ca_cert_path(extraCaBundle);
    }
}

}  // namespace network
