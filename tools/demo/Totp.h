// Time-based one-time passwords of RFC 6238 (HMAC-SHA1, 30-second steps,
// six digits), from a base32 secret as authenticator apps take it.
#pragma once

#include <cstdint>
#include <string>

namespace demo {

// Decodes RFC 4648 base32 (upper or lower case, '=' padding and spaces
// ignored); false on any other character.
bool base32Decode(const std::string& text, std::string& out);

// The six-digit code for the given 30-second step (unix time / 30).
std::string totpCode(const std::string& key, int64_t step);

}  // namespace demo
