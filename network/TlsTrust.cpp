#include "network/TlsTrust.h"

#include "platform/BuildSettings.h"

#include <httplib.h>
#include <openssl/ssl.h>

namespace network {

std::string defaultCaBundle() { return buildsettings::caBundle; }

void applyTlsTrust(httplib::SSLClient& client, const std::string& extraCaBundle) {
    client.enable_server_certificate_verification(true);
    client.enable_server_hostname_verification(true);
    // The library loads either the system store or a CA file, not both: load
    // the system's default locations into the context here, and let the
    // library add the extra file on its first connection (failing every
    // request when that file cannot be read).
    if (auto* context = static_cast<SSL_CTX*>(client.tls_context())) {
        SSL_CTX_set_default_verify_paths(context);
    }
    if (!extraCaBundle.empty()) {
        client.set_ca_cert_path(extraCaBundle);
    }
}

}  // namespace network
