/*
 * Builds and checks signed tokens of three base64url parts joined by dots: header, claims and an
 * HMAC over the first two. issue() and verify() share the key and the issuer name, so a token
 * passes only where the same key is held. Checks run from shape to signature to claims, and the
 * first failure decides the result.
 */
#include "Jwt.h"

#include "Crypto.h"

#include <ctime>

namespace demo {

std::string Jwt::issue(const std::string& subject, const std::string& email, int64_t lifetimeSeconds) const {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    nlohmann::json claims = {{"iss", kIssuer},     {"sub", subject}, {"email", email},
                             {"iat", now},         {"nbf", now},     {"exp", now + lifetimeSeconds},
                             {"jti", randomHex(8)}};
    // The HMAC covers the encoded text, dot included, so verify() can compute it over the received
    // characters without serialising the JSON again.
    std::string signingInput = base64UrlEncode(header.dump()) + "." + base64UrlEncode(claims.dump());
    return signingInput + "." + base64UrlEncode(hmacSha256(key, signingInput));
}

Jwt::Check Jwt::verify(const std::string& token, nlohmann::json& claims) const {
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
        return Check::Malformed;
    std::string headerText, claimsText, signature;
    if (!base64UrlDecode(token.substr(0, first), headerText) ||
        !base64UrlDecode(token.substr(first + 1, second - first - 1), claimsText) ||
        !base64UrlDecode(token.substr(second + 1), signature)) {
        return Check::Malformed;
    }
    // With exceptions turned off, bad JSON gives a discarded value, which is_object() then
    // refuses. claims is overwritten here, before the signature is checked, so callers may rely on
    // it only on Valid.
    nlohmann::json header = nlohmann::json::parse(headerText, nullptr, false);
    claims = nlohmann::json::parse(claimsText, nullptr, false);
    if (!header.is_object() || !claims.is_object()) return Check::Malformed;
    // Only the algorithm this service signs with; "none" and the others are refused.
    if (header.value("alg", "") != "HS256") return Check::Malformed;
    // Extensions listed in "crit" must be understood by the receiver; this
    // service understands none, so a token that names any is refused.
    if (header.contains("crit")) return Check::Malformed;
    if (!constantTimeEquals(signature, hmacSha256(key, token.substr(0, second)))) return Check::BadSignature;
    auto isTime = [&](const char* name) { return claims.contains(name) && claims[name].is_number_integer(); };
    if (!isTime("exp") || !isTime("iat") || (claims.contains("nbf") && !isTime("nbf")) ||
        !claims.contains("sub") || !claims["sub"].is_string() || claims["sub"].get<std::string>().empty() ||
        !claims.contains("iss") || !claims["iss"].is_string()) {
        return Check::Malformed;
    }
    if (claims["iss"].get<std::string>() != kIssuer) return Check::WrongIssuer;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // With now = 1000, an iat of 1060 passes and 1061 is NotYetValid; exp gets no leeway, so 1000
    // is already Expired.
    if (claims["iat"].get<int64_t>() > now + kLeewaySeconds) return Check::NotYetValid;
    if (claims.contains("nbf") && claims["nbf"].get<int64_t>() > now + kLeewaySeconds)
        return Check::NotYetValid;
    if (claims["exp"].get<int64_t>() <= now) return Check::Expired;
    return Check::Valid;
}

}  // namespace demo
