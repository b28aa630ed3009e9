/*
 * Wraps OpenSSL calls so that keys, digests and random values travel as std::string, which may
 * hold any byte including zero. randomBytes is the source that randomHex and randomDigits draw on,
 * and both HMAC variants go through one helper. A failing OpenSSL call there throws, while
 * malformed base64url is reported by a false return.
 */
#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace demo {
namespace {

// HMAC reports the digest size in length, 32 bytes for SHA-256 and 20 for SHA-1; the result is raw
// bytes, not hex.
std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length)) {
        throw std::runtime_error("HMAC failed");
    }
    return std::string(reinterpret_cast<char*>(out), length);
}

const char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return out;
}

std::string randomHex(size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string bytes = randomBytes(n);
    std::string out;
    out.reserve(2 * n);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string randomDigits(int digits) {
    std::string out;
    while (static_cast<int>(out.size()) < digits) {
        unsigned char c = static_cast<unsigned char>(randomBytes(1)[0]);
        // 250 is the largest multiple of 10 that a byte can reach. Taking 250 to 255 as well would
        // give the digits 0 to 5 a 26th chance against 25 for the others. A byte of 237 gives 7.
        if (c < 250) out += static_cast<char>('0' + c % 10);  // reject to stay uniform
    }
    return out;
}

std::string hmacSha256(const std::string& key, const std::string& data) {
    return hmac(EVP_sha256(), key, data);
}
std::string hmacSha1(const std::string& key, const std::string& data) { return hmac(EVP_sha1(), key, data); }

std::string sha256Hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr)) {
        throw std::runtime_error("SHA-256 failed");
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

std::string base64UrlEncode(const std::string& data) {
    std::string out;
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    // Written as i + 2 < size, since size - 2 would wrap around for inputs shorter than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kBase64Url[(v >> 18) & 63];
        out += kBase64Url[(v >> 12) & 63];
        out += kBase64Url[(v >> 6) & 63];
        out += kBase64Url[v & 63];
    }
    // One byte left gives two characters: "f" (0x66) becomes "Zg", the low four bits of the second
    // being zero.
    if (i + 1 == data.size()) {
        uint32_t v = p[i] << 16;
        out += kBase64Url[(v >> 18) & 63];
        out += kBase64Url[(v >> 12) & 63];
    } else if (i + 2 == data.size()) {
        uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out += kBase64Url[(v >> 18) & 63];
        out += kBase64Url[(v >> 12) & 63];
        out += kBase64Url[(v >> 6) & 63];
    }
    return out;
}

bool base64UrlDecode(const std::string& text, std::string& out) {
    out.clear();
    if (text.size() % 4 == 1) return false;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return false;
        // Older bits fall off the top of buffer, which does no harm because only the lowest ones
        // are still pending. "Zh" yields the byte 0x66 but leaves 0001, so it is refused at the
        // end, with out already filled.
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // The bits left over must be zero: one text for one byte string.
    return (buffer & ((1u << bits) - 1)) == 0;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp reads the same number of bytes from both, so unequal lengths are settled
    // first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace demo
