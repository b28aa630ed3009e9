// Fetches one HTTPS resource into a file, the way every file transfer of the
// client does it: a client set up with the trust store and timeouts, a GET
// whose body streams into a temporary file beside the target with a cap on
// its size, and the temporary-then-rename rule. Used by the build file
// downloads and the image loader. Free functions and a file handle without
// shared state; any thread, one transfer per client at a time.
#pragma once

#include "network/TlsTrust.h"

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
struct HttpsUrl;
}

namespace network {

// Trust and timeouts of one client.
struct TransferSettings {
    // Extra PEM bundle trusted besides the system store; "" for none.
    std::string caBundle = defaultCaBundle();
    std::chrono::milliseconds connectTimeout{10000};
    // Longest wait for the next byte; a body that stalls longer fails.
    std::chrono::milliseconds readTimeout{30000};
};

// A client for the URL's host and port that verifies certificate and host
// name against the trust store, with the settings' timeouts; it follows no
// redirects. Every URL, http:// ones included, is fetched over TLS.
std::unique_ptr<httplib::SSLClient> makeHttpsClient(const platform::HttpsUrl& url,
                                                    const TransferSettings& settings);

// How a transfer ended.
enum class TransferFault {
    None,         // the whole body arrived and was written
    Transport,    // no answer or a broken one: `error` says why
    Refused,      // the answer's status or headers were not taken
    TooLarge,     // more body bytes arrived than allowed; they were not written
    WriteFailed,  // the file could not take the bytes
    Stopped,      // the progress hook asked to stop
    Cancelled,    // the cancellation scope bound on the thread was cancelled
};

struct TransferResult {
    TransferFault fault = TransferFault::None;
    // The answer's status and headers; 0 and empty when none came.
    int status = 0;
    httplib::Headers headers;
    // Body bytes this transfer wrote.
    std::int64_t received = 0;
    // The library's reason for a Transport fault, and OpenSSL's for a
    // failed handshake (0 for none).
    httplib::Error error = httplib::Error::Success;
    std::uint64_t sslError = 0;

    bool ok() const { return fault == TransferFault::None; }
};

struct TransferHooks {
    // Sees the status and headers before any body byte and returns the most
    // body bytes to take, or nullopt to refuse the answer. Unset: only a 200
    // answer is taken, up to the cap given to receiveToFile.
    std::function<std::optional<std::int64_t>(const httplib::Response&)> onResponse;
    // Called after each piece is written, with the bytes written so far;
    // false stops the transfer.
    std::function<bool(std::int64_t received)> onProgress;
};

// GETs `target` with the extra headers and appends the body to `fd`, at most
// `maxBytes` of it: the piece that would pass the cap is not written and the
// transfer ends with TooLarge at once. SIGPIPE raised by the client's socket
// (a cut connection, a stop() from another thread) is held back for the
// calling thread during the call, whatever the process does with the signal.
// Made on a thread with a CancellationScope bound, the transfer is registered
// with it: cancelling the scope shuts down the client's socket in any phase
// (connecting, the TLS handshake, waiting for the answer, the body) and the
// transfer ends with Cancelled; under a cancelled scope it ends so before it
// connects. The client's socket options are then the scope's for the call
// (and none after it). Never throws.
TransferResult receiveToFile(httplib::SSLClient& client, const std::string& target,
                             const httplib::Headers& headers, int fd, std::int64_t maxBytes,
                             const TransferHooks& hooks = {});

// A file under a fresh name in a folder, for a body on its way. It is made
// with the mode the process's umask gives (as any file the user saves) and
// removed by the destructor unless it was published or kept.
class TemporaryFile {
public:
    // The suffix every temporary file ends with.
    static constexpr const char* suffix = ".part";
    // Bytes a temporary name adds to the name it is made for: "." before,
    // "." and six random characters and the suffix after.
    static constexpr std::size_t nameOverhead = 1 + 7 + 5;

    // Creates "." + name + ".XXXXXX.part" in `folder` (which must exist).
    // Returns nullopt, with errno set, when it cannot.
    static std::optional<TemporaryFile> create(const std::filesystem::path& folder, const std::string& name);
    // Opens an existing temporary file to append to it (a resumed transfer).
    // Returns nullopt, with errno set, when it cannot.
    static std::optional<TemporaryFile> reopen(const std::filesystem::path& path);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // -1 once closed.
    int fd() const { return descriptor; }
    const std::filesystem::path& path() const { return location; }
    // Current size of the file; -1 when it cannot be read.
    std::int64_t size() const;
    // Closes the descriptor; false when the data may not have reached the file.
    bool close();
    // Leaves the file in place when this object goes (a paused transfer).
    void keep() { kept = true; }
    // Closes the file and renames it to `target`, replacing what is there.
    // False when that fails; the temporary file is then removed.
    bool publishReplacing(const std::filesystem::path& target);
    // Closes the file and gives it the first of candidate(1), candidate(2) …
    // candidate(attempts) that does not exist, never replacing a file.
    // Returns the name it got, or nullopt (the temporary file is then
    // removed).
    std::optional<std::filesystem::path> publishWithoutOverwrite(
        const std::function<std::filesystem::path(int attempt)>& candidate, int attempts);

private:
    TemporaryFile(int descriptor, std::filesystem::path location);
    void discard();

    int descriptor = -1;
    std::filesystem::path location;
    bool kept = false;
    bool published = false;
};

// For whole small files (the image cache): GETs `target` into `path` through a
// temporary file beside it and renames it over `path` when a 200 answer of at
// most `maxBytes` arrived whole. Creates the folder. Cancelled like
// receiveToFile. Never throws.
TransferResult downloadToPath(httplib::SSLClient& client, const std::string& target,
                              const std::filesystem::path& path, std::int64_t maxBytes);

}  // namespace network
