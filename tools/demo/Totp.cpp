/*
 * Turns a base32 secret into raw bytes and computes the code for one time step; totpCode() takes
 * its key as raw bytes, so base32 text must go through base32Decode() first.
 */
#include "Totp.h"

#include "Crypto.h"

#include <cstdio>

namespace demo {

bool base32Decode(const std::string& text, std::string& out) {
    out.clear();
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else if (c == '=' || c == ' ')
            continue;
        else
            return false;
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        // Each character adds five bits, and a byte leaves once eight are held: "ME" gives 12 and
        // 4, so 388 in ten bits, and 388 >> 2 is 97, 'a'. Leftover bits are dropped at the end.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return true;
}

std::string totpCode(const std::string& key, int64_t step) {
    std::string counter(8, '\0');
    // Fills from the last byte back, so the counter is big-endian.
    for (int i = 7; i >= 0; --i) {
        counter[static_cast<size_t>(i)] = static_cast<char>(step & 0xFF);
        step >>= 8;
    }
    const std::string mac = hmacSha1(key, counter);
    // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 20-byte
    // MAC.
    const int offset = mac[19] & 0x0F;
    const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                            (static_cast<uint32_t>(mac[offset + 1] & 0xFF) << 16) |
                            (static_cast<uint32_t>(mac[offset + 2] & 0xFF) << 8) |
                            static_cast<uint32_t>(mac[offset + 3] & 0xFF);
    char code[8];
    std::snprintf(code, sizeof code, "%06u", binary % 1000000u);
    return code;
}

}  // namespace demo
