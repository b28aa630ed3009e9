#include "network/TlsTrust.h"

#include "platform/BuildSettings.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

namespace network {

namespace {

// Loaded stores by extra bundle path ("" for the system store alone). They
// live as long as the process; each client's context holds a reference.
std::mutex storesMutex;
// Never destroyed, so the stores stay reachable until the very end.
auto& stores = *new std::map<std::string, X509_STORE*>;

// The system's default locations plus the bundle; nullptr when the bundle
// cannot be loaded (not remembered, so a file that appears later is used).
X509_STORE* loadStore(const std::string& extraCaBundle) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
    }
    X509_STORE_set_default_paths(store);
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

void applyTlsTrust(httplib::SSLClient& client, const std::string& extraCaBundle) {
    client.enable_server_certificate_verification(true);
    client.enable_server_hostname_verification(true);
    auto* context = static_cast<SSL_CTX*>(client.tls_context());
    X509_STORE* store = sharedStore(extraCaBundle);
    if (context != nullptr && store != nullptr) {
        SSL_CTX_set1_cert_store(context, store);
        // Left without a location of its own the library loads the system
        // store into the context (the shared store) again at the first
        // connection; the system's certificate folder is one the store has
        // already, which makes that a no-op.
        client.set_ca_cert_path("", X509_get_default_cert_dir());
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
