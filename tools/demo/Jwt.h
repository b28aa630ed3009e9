// JSON Web Tokens signed with HMAC-SHA256 (the only algorithm accepted).
// Immutable after construction; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace demo {

class Jwt {
public:
    enum class Check { Valid, Malformed, BadSignature, Expired, NotYetValid, WrongIssuer };
    static constexpr const char* kIssuer = "orbalune-demo";
    // Clock difference tolerated for "iat" and "nbf".
    static constexpr int64_t kLeewaySeconds = 60;

    explicit Jwt(std::string key) : key(std::move(key)) {}

    // A token for the subject, valid for lifetimeSeconds from now.
    std::string issue(const std::string& subject, const std::string& email, int64_t lifetimeSeconds) const;

    // Checks shape (canonical base64url, JSON objects), the algorithm, no
    // critical header extension ("crit"), the signature, then the claims:
    // "iss" this service, "sub" a non-empty
    // text, "iat" and "nbf" (optional) not in the future, "exp" not past.
    // On Valid, claims holds the payload.
    Check verify(const std::string& token, nlohmann::json& claims) const;

private:
    std::string key;
};

}  // namespace demo
