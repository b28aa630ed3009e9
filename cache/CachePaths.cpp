/*
 * Derives the place of a cached image purely from its URL, without touching the disk. The hash of
 * the whole URL, query included, gives the name, while the extension comes from the URL's path
 * alone. The same URL therefore leads to the same path in every run.
 */
#include "cache/CachePaths.h"

#include <openssl/sha.h>

#include <array>
#include <cctype>

namespace cache {

std::string cacheKeyFor(const std::string& url) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest.data());
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string key;
    key.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        // High half first: the byte 0xA3 becomes "a3".
        key.push_back(kHexDigits[byte >> 4]);
        key.push_back(kHexDigits[byte & 0x0F]);
    }
    return key;
}

std::string extensionFor(const std::string& url) {
    // Without a '?' or '#' find gives npos and substr keeps everything. "a/Pic.PNG?w=2" becomes
    // "a/Pic.PNG", then ".png".
    std::string trimmed = url.substr(0, url.find('?'));
    trimmed = trimmed.substr(0, trimmed.find('#'));

    const auto dot = trimmed.rfind('.');
    const auto slash = trimmed.rfind('/');
    // A dot before the last slash belongs to a host or folder name, as in "a.b/c".
    if (dot != std::string::npos && (slash == std::string::npos || slash < dot)) {
        std::string extension = trimmed.substr(dot);
        for (char& c : extension) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // Only these fixed endings reach a file name.
        static constexpr const char* kKnown[] = {".jpg", ".jpeg", ".png",  ".gif", ".webp",
                                                 ".bmp", ".tga",  ".tiff", ".svg"};
        for (const char* known : kKnown) {
            if (extension == known) {
                return extension;
            }
        }
    }
    return ".bin";
}

std::filesystem::path cachePathFor(const std::filesystem::path& cacheDirectory, const std::string& url) {
    const std::string key = cacheKeyFor(url);
    return cacheDirectory / "images" / key.substr(0, 2) / (key + extensionFor(url));
}

}  // namespace cache
