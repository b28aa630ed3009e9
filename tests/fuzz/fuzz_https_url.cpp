// URLs come from the server. Checks the URL parser against a plain regular
// expression on short inputs (where std::regex stays within its stack), runs
// it on long ones, and checks that the cache file name of any URL is well
// formed.
#include "FuzzTarget.h"

#include "cache/CachePaths.h"
#include "platform/HttpsUrl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

namespace fuzz_https_url {

namespace {

bool hasControlOrSpace(const std::string& url) {
    for (const char c : url) {
        // A plain char may be signed, so without the cast bytes from 0x80 up could turn negative
        // and count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

void checkAgainstReference(const std::string& url, const std::optional<platform::HttpsUrl>& parsed) {
    static const std::regex pattern(R"((https?)://([^:/?#@\[\]\\]+)(?::([0-9]{1,5}))?([/?][^#]*)?(?:#(.*))?)",
                                    std::regex::ECMAScript);
    std::smatch match;
    // The host class of the pattern excludes only delimiters, so a space or control byte in a host
    // has to be ruled out here.
    bool accepted = !hasControlOrSpace(url) && std::regex_match(url, match, pattern);
    int port = 0;
    if (accepted) {
        // The pattern allows at most five digits, so std::stoi cannot overflow; 0 and 65536 to
        // 99999 still match and are refused by the range check below.
        port = match[3].matched ? std::stoi(match[3].str()) : match[1].str() == "https" ? 443 : 80;
        accepted = port >= 1 && port <= 65535;
    }
    if (parsed.has_value() != accepted) {
        std::abort();
    }
    if (!accepted) {
        return;
    }
    std::string target = match[4].matched ? match[4].str() : "/";
    // A query straight after the host still needs a path: "?q=1" becomes "/?q=1".
    if (target.front() == '?') {
        target.insert(0, "/");
    }
    // A missing fragment and an empty one compare alike, both as "".
    if (parsed->scheme != match[1].str() || parsed->host != match[2].str() || parsed->port != port ||
        parsed->target != target || parsed->fragment != (match[5].matched ? match[5].str() : "")) {
        std::abort();
    }
}

}  // namespace

ORBALUNE_FUZZ_TARGET(https_url) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const auto parsed = platform::parseHttpsUrl(url);
    if (size <= 512) {
        checkAgainstReference(url, parsed);
    } else if (parsed && (parsed->target.empty() || parsed->target.front() != '/')) {
        std::abort();
    }

    // Runs for every input, including URLs the parser refused.
    const std::string extension = cache::extensionFor(url);
    static const char* const kKnown[] = {".jpg", ".jpeg", ".png",  ".gif", ".webp",
                                         ".bmp", ".tga",  ".tiff", ".svg", ".bin"};
    bool known = false;
    for (const char* k : kKnown) {
        known = known || extension == k;
    }
    // The name must be 64 characters plus the extension, so 68 for ".jpg". The size test comes
    // first because compare throws when the name is shorter than 64.
    const std::string file = cache::cachePathFor("/cache", url).filename().string();
    if (!known || file.size() != 64 + extension.size() ||
        file.compare(64, std::string::npos, extension) != 0) {
        std::abort();
    }
    return 0;
}

}  // namespace fuzz_https_url
