/*
 * Reads, replaces and removes one small file through POSIX calls. write fills a temporary file
 * beside the target, zeroes the old file and then renames the new one over it; remove zeroes the
 * file and unlinks it. Both go through overwrite, which reports nothing, so their results rest on
 * the other steps. The object holds just the path, and each call opens and closes its own
 * descriptor.
 */
#include "auth/SessionFile.h"

#include "platform/SecureWipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace auth {

namespace {

// write may take fewer bytes than asked: if it takes 60 of 100, data moves on by 60 and the loop
// goes round with 40 left. A call interrupted by a signal is repeated unchanged.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Zeroes the file's bytes in place so that a removed session leaves nothing
// readable in the blocks it used.
void overwrite(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so the file it points to is not zeroed.
    // O_TRUNC is left out on purpose: truncating first could release the blocks before the zeros
    // reach them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        const std::string zeros(static_cast<std::size_t>(info.st_size), '\0');
        if (writeAll(fd, zeros.data(), zeros.size())) {
            ::fsync(fd);
        }
    }
    ::close(fd);
}

}  // namespace

SessionFile::SessionFile(std::filesystem::path path) : filePath(std::move(path)) {}

std::optional<std::string> SessionFile::read() const {
    const int fd = ::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) > maxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    // The one byte beyond maxBytes shows growth after fstat: a file of 65536 bytes fills the
    // buffer up to the limit and is accepted, while 65537 bytes are refused below. An empty file
    // gives an empty string, not nullopt.
    std::string text(maxBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (filled > maxBytes) {
        platform::wipeString(text);
        return std::nullopt;  // it grew while being read
    }
    text.resize(filled);
    return text;
}

bool SessionFile::write(const std::string& text) const {
    // A failure here needs no handling of its own, since without the folder the open below fails
    // and write returns false.
    std::error_code ignored;
    std::filesystem::create_directories(filePath.parent_path(), ignored);
    // Kept in the same folder because rename cannot move a file between file systems. A leftover
    // from an interrupted write is unlinked first, or O_EXCL would make the open fail.
    const std::filesystem::path temporary = filePath.string() + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // The mode is the owner's alone whatever the umask says.
    const bool written =
        ::fchmod(fd, 0600) == 0 && writeAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        overwrite(temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    // This has to come before the rename: afterwards the same path leads to the new file, and the
    // zeros would destroy the new session.
    overwrite(filePath);  // the session it replaces
    if (::rename(temporary.c_str(), filePath.c_str()) != 0) {
        overwrite(temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool SessionFile::remove() const {
    overwrite(filePath);
    // A file that was never there counts as removed.
    return ::unlink(filePath.c_str()) == 0 || errno == ENOENT;
}

}  // namespace auth
