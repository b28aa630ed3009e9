// Small cryptographic helpers on OpenSSL: random tokens, HMAC, base64url and
// constant-time comparison. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

// n random bytes from the OpenSSL generator; throws std::runtime_error on failure.
std::string randomBytes(size_t n);
// n random bytes as lower-case hex (2n characters).
std::string randomHex(size_t n);
// A decimal code of the given number of digits, uniformly drawn.
std::string randomDigits(int digits);

std::string hmacSha256(const std::string& key, const std::string& data);
std::string hmacSha1(const std::string& key, const std::string& data);
std::string sha256Hex(const std::string& data);

std::string base64UrlEncode(const std::string& data);
// false when the text is not canonical unpadded base64url (no padding, no
// other characters, unused trailing bits zero), so each byte string has
// exactly one text.
bool base64UrlDecode(const std::string& text, std::string& out);

// Compares without an early exit, so timing does not tell where they differ.
bool constantTimeEquals(const std::string& a, const std::string& b);

}  // namespace demo
