// The one parser of web addresses the client fetches from: the API base URL,
// image URLs and build file URLs. Linear in the URL's length, no recursion, no
// allocation beyond the result. Free functions without state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An address split for an HTTPS client: where to connect and what to ask for.
struct HttpsUrl {
    // "https" or "http" as written; the client speaks TLS to both.
    std::string scheme;
    std::string host;
    // The port given, else 443 for https and 80 for http.
    int port = 443;
    // Path and query as sent on the request line: starts with "/", "/" when
    // the URL has none; the fragment is never part of it.
    std::string target;
    // Whatever followed "#", without it; empty when there was none.
    std::string fragment;
};

// Why a URL was refused, for callers whose messages tell the cases apart.
enum class HttpsUrlFault { None, Malformed, BadPort };

// Parses "scheme://host[:port][/path][?query][#fragment]". Returns nullopt for
// another scheme, an empty host, a host holding user information ("@") or
// brackets, a port that is not 1 to 65535 written in at most five digits,
// anything but "/", "?" or "#" after the authority, or any control character
// or space anywhere in the URL. fault, when given, tells BadPort (digits that
// are no TCP port) from every other refusal.
std::optional<HttpsUrl> parseHttpsUrl(std::string_view url, HttpsUrlFault* fault = nullptr);

}  // namespace platform
