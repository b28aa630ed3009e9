/*
 * Streams the body of an HTTPS GET into an open file descriptor under a byte limit, and manages
 * the temporary file a finished download is renamed from. downloadToPath joins the two: it creates
 * the temporary file beside the target, lets receiveToFile fill it, and renames it into place only
 * if the transfer succeeded. After a failed transfer the temporary file's destructor closes it and
 * cleans up. A cancel arrives through the CancellationScope current on the calling thread, whose
 * registration is handed the client's sockets. Failures of the transfer, exceptions included, come
 * back as a fault in TransferResult.
 */
#include "network/HttpsTransfer.h"

#include "network/CancellationScope.h"
#include "platform/HttpsUrl.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <system_error>

namespace network {

namespace {

// Fresh names tried before a temporary file gives up.
constexpr int maxCreateAttempts = 100;
constexpr std::size_t randomCharacters = 6;

// Holds SIGPIPE back in the calling thread while it lives. A write on a
// socket the peer (or a stop() from another thread) has cut raises SIGPIPE
// in the writing thread; blocked, it stays pending for that thread and is
// taken off the queue here, so it never reaches the process's action.
class SigpipeHold {
public:
    // Notes whether a SIGPIPE was pending before the hold began, so that the destructor leaves a
    // signal it did not cause for its owner.
    SigpipeHold() {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        alreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    }

    ~SigpipeHold() {
        sigset_t pending;
        sigemptyset(&pending);
        // Must run before the mask is restored, or the pending signal would be delivered at that
        // moment. The zero timeout makes sigtimedwait poll instead of wait, and EINTR only means
        // another signal interrupted it.
        if (!alreadyPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{};
            while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        // Puts back the caller's mask instead of unblocking SIGPIPE, so a thread that had it
        // blocked already keeps it blocked.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    sigset_t pipeSet;
    sigset_t previous;
    bool alreadyPending = false;
};

// Takes the socket options off a client when the call that set them ends.
struct SocketOptionsReset {
    httplib::SSLClient* client;

    // Runs when receiveToFile leaves its try block, also by return or throw, and so before the
    // registration captured by the hook is destroyed. A null client means no hook was set.
    ~SocketOptionsReset() {
        if (client != nullptr) {
            client->set_socket_options(nullptr);
        }
    }
};

// write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
// remaining 6 from data + 4. On false, part of the data may already be in the file.
bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string randomName() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The bounds are inclusive: sizeof counts 62 characters and the terminating NUL, so 63 - 2 =
    // 61 is the last valid index.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string name(randomCharacters, 'x');
    for (char& c : name) {
        c = alphabet[pick(generator)];
    }
    return name;
}

// A Content-Length header as a number; nullopt when absent or not a number.
std::optional<std::int64_t> contentLength(const httplib::Response& response) {
    if (!response.has_header("Content-Length")) {
        return std::nullopt;
    }
    const std::string text = response.get_header_value("Content-Length");
    // Eighteen digits always fit in 64 bits, so stoll cannot throw, and the digit check rules out
    // signs and spaces. A longer number counts as absent; the limit is then enforced on the bytes
    // as they arrive.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(text);
}

}  // namespace

std::unique_ptr<httplib::SSLClient> makeHttpsClient(const platform::HttpsUrl& url,
                                                    const TransferSettings& settings) {
    auto client = std::make_unique<httplib::SSLClient>(url.host, url.port);
    applyTlsTrust(*client, settings.caBundle);
    client->set_connection_timeout(settings.connectTimeout);
    client->set_read_timeout(settings.readTimeout);
    // A redirect is handed back as an ordinary response, so the client never moves to another host
    // by itself.
    client->set_follow_location(false);
    return client;
}

// The descriptor stays open and belongs to the caller. After a fault it may hold the part of the
// body that was written before.
TransferResult receiveToFile(httplib::SSLClient& client, const std::string& target,
                             const httplib::Headers& headers, int fd, std::int64_t maxBytes,
                             const TransferHooks& hooks) {
    TransferResult result;
    SigpipeHold hold;
    std::int64_t cap = maxBytes;
    CancellationScope* const scope = CancellationScope::current();
    CancellationScope::Registration registration(scope, nullptr);
    try {
        if (scope != nullptr) {
            // The socket of a kept-alive connection, and every socket the
            // client opens for this call, are shut down by a cancel.
            if (client.is_socket_open()) {
                registration.adoptSocket(client.socket());
            }
            client.set_socket_options([&registration](socket_t socket) { registration.adoptSocket(socket); });
        }
        // The hook refers to this call's registration: it goes with the call.
        const SocketOptionsReset reset{scope != nullptr ? &client : nullptr};
        // Asked once the registration exists, so a cancel that came earlier ends the call before a
        // request is sent.
        if (registration.cancelled()) {
            result.fault = TransferFault::Cancelled;
            return result;
        }
        const httplib::Result answer = client.Get(
            target, headers,
            [&](const httplib::Response& response) {
                if (registration.cancelled()) {
                    result.fault = TransferFault::Cancelled;
                    return false;
                }
                // Stored before the decision below, so the caller can read the status and headers
                // of a refused response too.
                result.status = response.status;
                result.headers = response.headers;
                std::optional<std::int64_t> allowed;
                // The hook replaces the rule that only 200 is accepted, so it can let through a
                // 206, for instance. An empty result refuses the body.
                if (hooks.onResponse) {
                    allowed = hooks.onResponse(response);
                } else if (response.status == 200) {
                    allowed = maxBytes;
                }
                if (!allowed) {
                    result.fault = TransferFault::Refused;
                    return false;
                }
                // The hook can lower the limit but not raise it: 500 from the hook with a maxBytes
                // of 200 gives 200.
                cap = std::min(*allowed, maxBytes);
                // An announced length over the limit ends the transfer before a byte is written.
                if (const auto announced = contentLength(response); announced && *announced > cap) {
                    result.fault = TransferFault::TooLarge;
                    return false;
                }
                return true;
            },
            [&](const char* data, std::size_t length) {
                if (registration.cancelled()) {
                    result.fault = TransferFault::Cancelled;
                    return false;
                }
                // Checked before writing, so received never passes cap: with a cap of 100 and 90
                // received, a chunk of 10 fits and one of 11 is refused. The cap must not be
                // negative, since the difference is compared as unsigned.
                if (static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(cap - result.received)) {
                    result.fault = TransferFault::TooLarge;
                    return false;
                }
                if (!writeAll(fd, data, length)) {
                    result.fault = TransferFault::WriteFailed;
                    return false;
                }
                result.received += static_cast<std::int64_t>(length);
                // The hook sees the running total, with this chunk already written and counted
                // even if it stops the transfer.
                if (hooks.onProgress && !hooks.onProgress(result.received)) {
                    result.fault = TransferFault::Stopped;
                    return false;
                }
                return true;
            });
        // A handler that returns false makes the request fail as well, so a fault it has set is
        // kept. Otherwise a socket shut down by a cancel looks like a network error, which is why
        // the registration is asked first.
        if (result.fault == TransferFault::None && !answer) {
            result.fault = registration.cancelled() ? TransferFault::Cancelled : TransferFault::Transport;
            result.error = answer.error();
            result.sslError = answer.ssl_backend_error();
        }
    } catch (...) {
        // The library or a hook threw: the transfer is broken either way.
        if (registration.cancelled()) {
            result.fault = TransferFault::Cancelled;
        } else if (result.fault == TransferFault::None) {
            result.fault = TransferFault::Transport;
            result.error = httplib::Error::Unknown;
        }
    }
    return result;
}

TemporaryFile::TemporaryFile(int descriptor, std::filesystem::path location)
    : descriptor(descriptor), location(std::move(location)) {}

// The source gives up its descriptor and counts as published, so its destructor neither closes nor
// removes the file that now belongs to this object.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : descriptor(other.descriptor),
      location(std::move(other.location)),
      kept(other.kept),
      published(other.published) {
    other.descriptor = -1;
    other.published = true;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed, and removed unless kept or published, before the other
        // one is taken over.
        discard();
        descriptor = other.descriptor;
        location = std::move(other.location);
        kept = other.kept;
        published = other.published;
        other.descriptor = -1;
        other.published = true;
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

// Marking the file as published at the end makes a repeated call harmless, such as the
// destructor's after a failed publish. A failed removal is ignored, not thrown, because
// destruction and move assignment end up here.
void TemporaryFile::discard() {
    close();
    if (!kept && !published && !location.empty()) {
        std::error_code error;
        std::filesystem::remove(location, error);
    }
    published = true;
}

std::optional<TemporaryFile> TemporaryFile::create(const std::filesystem::path& folder,
                                                   const std::string& name) {
    for (int attempt = 0; attempt < maxCreateAttempts; ++attempt) {
        // The file lies in the folder given, so a later rename within it stays on one file system.
        // For "data.bin" the name is ".data.bin.", six random characters and the suffix.
        std::filesystem::path candidate =
            folder / std::filesystem::u8path("." + name + "." + randomName() + suffix);
        // 0666: the umask takes off what the user does not want others to have.
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return TemporaryFile(fd, std::move(candidate));
        }
        // O_EXCL makes open fail if the name exists, and only that is worth another name. Other
        // errors, such as a missing folder, would repeat.
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    errno = EEXIST;
    return std::nullopt;
}

// Continues an existing file: writes go to its end, a missing file is not created, and a symbolic
// link as the last path component is rejected. The object then owns the file and removes it like a
// new one unless it is kept or published.
std::optional<TemporaryFile> TemporaryFile::reopen(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::nullopt;
    }
    return TemporaryFile(fd, path);
}

std::int64_t TemporaryFile::size() const {
    struct stat info {};
    // Works after close too, by asking for the path instead of the descriptor; -1 means the size
    // could not be read.
    const int result = descriptor >= 0 ? ::fstat(descriptor, &info) : ::stat(location.c_str(), &info);
    return result == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

bool TemporaryFile::close() {
    if (descriptor < 0) {
        return true;
    }
    const int fd = descriptor;
    // Cleared before the call because Linux releases the descriptor even when close reports an
    // error; a second close could hit a number already reused.
    descriptor = -1;
    return ::close(fd) == 0;
}

bool TemporaryFile::publishReplacing(const std::filesystem::path& target) {
    // close can report a write error that came late, so its failure prevents the rename. rename
    // replaces the target in one step: readers find the old file or the complete new one.
    if (close() && ::rename(location.c_str(), target.c_str()) == 0) {
        published = true;
        return true;
    }
    discard();
    return false;
}

// Attempts count from 1, and candidate should give a different name for each: if the first is
// taken, candidate(2) is tried. Returns the name used, or nullopt after discarding the file.
std::optional<std::filesystem::path> TemporaryFile::publishWithoutOverwrite(
    const std::function<std::filesystem::path(int attempt)>& candidate, int attempts) {
    if (!close()) {
        discard();
        return std::nullopt;
    }
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const std::filesystem::path name = candidate(attempt);
        // The check for an existing file and the rename are a single step in the kernel, so a file
        // created meanwhile by another process is not overwritten.
        if (::renameat2(AT_FDCWD, location.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            published = true;
            return name;
        }
        if (errno == EEXIST) {
            continue;
        }
        // A file system without an atomic no-replace rename: a hard link
        // never replaces a file either; without links, rename after checking
        // that the name is free.
        if (::link(location.c_str(), name.c_str()) == 0) {
            ::unlink(location.c_str());
            published = true;
            return name;
        }
        if (errno == EEXIST) {
            continue;
        }
        std::error_code error;
        if (std::filesystem::exists(name, error)) {
            continue;
        }
        if (::rename(location.c_str(), name.c_str()) == 0) {
            published = true;
            return name;
        }
        // The name was free and the rename still failed, so further names are not tried.
        break;
    }
    discard();
    return std::nullopt;
}

TransferResult downloadToPath(httplib::SSLClient& client, const std::string& target,
                              const std::filesystem::path& path, std::int64_t maxBytes) {
    TransferResult result;
    std::error_code error;
    // The error is not examined: if the folder is still missing, create fails and WriteFailed is
    // reported.
    std::filesystem::create_directories(path.parent_path(), error);
    std::optional<TemporaryFile> file = TemporaryFile::create(path.parent_path(), path.filename().string());
    if (!file) {
        result.fault = TransferFault::WriteFailed;
        return result;
    }
    result = receiveToFile(client, target, {}, file->fd(), maxBytes);
    // If only the rename fails, the result keeps its status and received count and changes just
    // the fault.
    if (result.ok() && !file->publishReplacing(path)) {
        result.fault = TransferFault::WriteFailed;
    }
    return result;
}

}  // namespace network
