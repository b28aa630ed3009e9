/*
 * Splits a web address from left to right in one pass over a shrinking view: scheme, host,
 * optional port, then fragment and target. Forbidden bytes are refused before any splitting, so
 * the later steps need not look for them. The fault starts as Malformed and changes only for a bad
 * port or on success, which lets the other refusals simply return.
 */
#include "platform/HttpsUrl.h"

namespace platform {

namespace {

bool isForbidden(char c) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and count as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

}  // namespace

std::optional<HttpsUrl> parseHttpsUrl(std::string_view url, HttpsUrlFault* fault) {
    HttpsUrlFault ignored = HttpsUrlFault::None;
    HttpsUrlFault& reason = fault != nullptr ? *fault : ignored;
    reason = HttpsUrlFault::Malformed;
    for (const char c : url) {
        if (isForbidden(c)) {
            return std::nullopt;
        }
    }
    HttpsUrl parsed;
    std::string_view rest;
    if (url.substr(0, 8) == "https://") {
        parsed.scheme = "https";
        parsed.port = 443;
        rest = url.substr(8);
    } else if (url.substr(0, 7) == "http://") {
        parsed.scheme = "http";
        parsed.port = 80;
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }

    const std::size_t hostEnd = std::min(rest.find_first_of(":/?#"), rest.size());
    const std::string_view host = rest.substr(0, hostEnd);
    // User information with a colon gets past this test but fails later: in "user:80@host" the
    // host reads "user", and the "@" after the port is refused.
    if (host.empty() || host.find_first_of("@[]\\") != std::string_view::npos) {
        return std::nullopt;
    }
    parsed.host = std::string(host);
    rest = rest.substr(hostEnd);

    if (!rest.empty() && rest.front() == ':') {
        std::size_t digits = 1;
        int port = 0;
        bool tooLong = false;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            // `digits` starts at 1 for the colon, so it exceeds 5 at the sixth digit; five digits
            // reach at most 99999, which fits the int.
            tooLong = tooLong || digits > 5;
            if (!tooLong) {
                port = port * 10 + (rest[digits] - '0');
            }
            ++digits;
        }
        if (digits == 1) {
            return std::nullopt;
        }
        if (tooLong || port < 1 || port > 65535) {
            // BadPort needs the digits to end the authority: "h:99999/" is BadPort, "h:99999x"
            // stays Malformed.
            if (digits == rest.size() ||
                std::string_view("/?#").find(rest[digits]) != std::string_view::npos) {
                reason = HttpsUrlFault::BadPort;
            }
            return std::nullopt;
        }
        parsed.port = port;
        rest = rest.substr(digits);
    }

    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
        return std::nullopt;
    }
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parsed.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    // A bare query gets a path in front: "?a=1" becomes "/?a=1".
    const bool needsSlash = rest.empty() || rest.front() != '/';
    parsed.target.reserve(rest.size() + 1);
    parsed.target.append(needsSlash ? 1 : 0, '/');
    parsed.target.append(rest);
    reason = HttpsUrlFault::None;
    return parsed;
}

}  // namespace platform
