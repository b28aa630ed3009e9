#include "auth/DeviceToken.h"

#include "platform/Platform.h"
#include "platform/SecureWipe.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

constexpr const char* kDeviceTokenFileName = "device_token";

// Far above any token the service hands out; a bigger file is not a token.
constexpr std::size_t kMaxDeviceTokenBytes = 16 * 1024;

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF; what the request body's writer accepts.
bool isValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        unsigned int low = 0x80;  // the allowed range of the second byte
        unsigned int high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

#ifndef _WIN32
// Writes all of the token into a fresh owner-only file beside `path`, then
// renames it over `path`. False on any failure, with nothing left behind.
bool replaceFileAtomically(const std::string& path, const std::string& token) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());  // creates the file with mode 0600
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    std::size_t written = 0;
    while (ok && written < token.size()) {
        const ssize_t n = write(fd, token.data() + written, token.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
    }
    return ok;
}
#else
bool replaceFileAtomically(const std::string& path, const std::string& token) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(token.data(), static_cast<std::streamsize>(token.size())) || !out.flush()) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    std::remove(path.c_str());
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
#endif

}  // namespace

std::string getDeviceTokenPath() {
    const std::string directory = getCacheDirectory();
    if (directory.empty()) {
        return {};
    }
    return directory + kDeviceTokenFileName;
}

std::string readDeviceToken() {
    const std::string path = getDeviceTokenPath();
    if (path.empty()) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string line(kMaxDeviceTokenBytes + 1, '\0');
    in.read(line.data(), static_cast<std::streamsize>(line.size()));
    line.resize(static_cast<std::size_t>(in.gcount()));
    // One line, optionally ended by a line feed; trailing carriage returns and
    // spaces are not part of the token.
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    if (line.size() > kMaxDeviceTokenBytes || line.find('\n') != std::string::npos || !isValidUtf8(line)) {
        // Sent as it is, it could not even be written into the request; the
        // next sign-in with a device token replaces the file.
        logWarn(
            "readDeviceToken: the device token file is not a single line of UTF-8 text; signing in "
            "without it");
        platform::wipeString(line);
        return {};
    }
    return line;
}

void saveDeviceToken(const std::string& token) {
    if (token.empty()) {
        return;
    }
    const std::string path = getDeviceTokenPath();
    if (path.empty()) {
        return;
    }
    if (!replaceFileAtomically(path, token)) {
        logWarn("saveDeviceToken: could not store the device token");
    }
}
