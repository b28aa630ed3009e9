/*
 * Turns a folder path into a percent-encoded file URL and passes it to SDL. A failed check or call
 * is logged and returned as false.
 */
#include "platform/OpenFolder.h"

#include "platform/Platform.h"

#include <SDL3/SDL.h>

#include <filesystem>
#include <system_error>

namespace {

// A file URL for an absolute path: every byte but the unreserved ones and "/"
// percent-encoded.
std::string fileUrl(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The bytes are read as unsigned because a negative char would index outside the digit table
    // below.
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // The high four bits give the first digit, the low four the second: a space, 0x20,
            // becomes "%20".
            url += hex[c >> 4];
            url += hex[c & 0x0f];
        }
    }
    return url;
}

}  // namespace

bool openFolder(const std::string& folder) {
    if (folder.empty()) {
        logWarn("openFolder: Empty path provided");
        return false;
    }
    std::error_code error;
    // A file URL needs an absolute path, so a relative one is resolved against the current
    // directory.
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::u8path(folder), error);
    if (error || !std::filesystem::is_directory(absolute, error)) {
        logWarn("openFolder: Not a folder: %s", folder.c_str());
        return false;
    }
    if (!SDL_OpenURL(fileUrl(absolute.string()).c_str())) {
        logWarn("openFolder: SDL_OpenURL failed: %s", SDL_GetError());
        return false;
    }
    return true;
}
