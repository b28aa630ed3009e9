// Image URLs come from the server. Checks that the download URL parser accepts
// exactly what the URL pattern accepts, with the same parts, and that the
// cache file name of any URL is well formed.
#include "cache/CachePaths.h"
#include "cache/ImageLoader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // std::regex itself recurses per character; keep it within its stack.
    if (size > 2048) {
        return 0;
    }
    const std::string url(reinterpret_cast<const char*>(data), size);

    static const std::regex pattern("https?://([^:/]+)(?::(\\d+))?(/.*)?", std::regex::ECMAScript);
    std::smatch match;
    const bool matches = std::regex_match(url, match, pattern);
    try {
        const auto parsed = cache::ImageLoader::parseDownloadUrl(url);
        if (parsed.has_value() != matches) {
            std::abort();
        }
        if (matches) {
            const int port = match[2].length() > 0 ? std::stoi(match[2].str()) : url[4] == 's' ? 443 : 80;
            const std::string target = match[3].length() > 0 ? match[3].str() : "/";
            if (parsed->host != match[1].str() || parsed->port != port || parsed->target != target) {
                std::abort();
            }
        }
    } catch (const std::out_of_range&) {
        // A port beyond int: both sides throw.
        if (!matches) {
            std::abort();
        }
    }

    const std::string extension = cache::extensionFor(url);
    static const char* const kKnown[] = {".jpg", ".jpeg", ".png",  ".gif", ".webp",
                                         ".bmp", ".tga",  ".tiff", ".svg", ".bin"};
    bool known = false;
    for (const char* k : kKnown) {
        known = known || extension == k;
    }
    const std::string file = cache::cachePathFor("/cache", url).filename().string();
    if (!known || file.size() != 64 + extension.size() ||
        file.compare(64, std::string::npos, extension) != 0) {
        std::abort();
    }
    return 0;
}
