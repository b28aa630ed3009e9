// The one place that sets up what an HTTPS client trusts: certificate and host
// name verification always on, the system's certificate store, plus an
// optional PEM file of extra certificate authorities (the build's
// ORBALUNE_CA_BUNDLE, or a test's own CA). The store for each extra bundle is
// loaded once per process, on first use (from whichever thread makes the
// first request, never the main thread in the program), and shared by every
// client after that. Used by the API client and by the image and file
// downloads. Call before the client's first request; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace httplib {
class SSLClient;
}

namespace network {

// The extra CA bundle the program was built with ("" for none).
std::string defaultCaBundle();

// Trusts the system store and, when extraCaBundle is not empty, that PEM file
// as well (a file that cannot be loaded makes every request fail with a TLS
// error). Both are read once per process, by the first client that needs
// them, and shared. Verification cannot be switched off through here.
void applyTlsTrust(httplib::SSLClient& client, const std::string& extraCaBundle);

// Reads the store applyTlsTrust will use for extraCaBundle now, so the first
// request does not wait for it (about 150 certificates to parse). Blocks for
// the read; a first request meanwhile waits for it to end rather than reading
// it again. Any thread; never throws.
void preloadTlsTrust(const std::string& extraCaBundle);

// Whether a failed handshake's OpenSSL error says the protocol version was
// refused: the server offers only versions of TLS too old to be safe.
bool refusedForOldTls(std::uint64_t backendError);

}  // namespace network
