#include "auth/DeviceToken.h"

#include "platform/Platform.h"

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
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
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
