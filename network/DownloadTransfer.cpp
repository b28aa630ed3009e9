/*
 * Runs one try of an HTTPS download on the row's own thread and ends it as Done, Failed, Cancelled
 * or Paused. transfer() opens the kept temporary file or a new one, asks for the bytes still
 * missing, and lets two hooks judge the answer and count its bytes while the file fills. It then
 * turns the stop flags, the transport's fault and the byte count into one outcome, and publishes
 * the file under a free name only when nothing failed. Other threads read the row under
 * statusMutex and stop a try by setting a flag and cutting the connection, which clientMutex
 * guards.
 */
#include "network/DownloadTransfer.h"

#include "network/DownloadNaming.h"
#include "platform/ControlCharacters.h"
#include "platform/HttpsUrl.h"
#include "platform/Platform.h"

#include <httplib.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace network {

namespace {

// " (2)" up to this number before a download gives up finding a free name.
constexpr int maxNameAttempts = 1000;

std::string sizeText(std::int64_t bytes) { return std::to_string(bytes) + " bytes"; }

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = -1;  // -1 for "*"
};

// Digits a length from a peer may have: every such number, and one more
// than it, fits in 64 bits (a 1 EB file is far beyond any download).
constexpr std::size_t maxLengthDigits = 18;

// A decimal length of 1 to maxLengthDigits digits, nothing else (no sign, no
// space); nullopt otherwise.
std::optional<std::int64_t> lengthOf(std::string_view text) {
    // The digit count is checked before the sum, so the loop below needs no overflow test. Leading
    // zeros pass: "007" gives 7.
    if (text.empty() || text.size() > maxLengthDigits ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char digit : text) {
        value = value * 10 + (digit - '0');
    }
    return value;
}

// "bytes 100-999/1000" or "bytes 100-999/*"; nullopt when it is not one
// range within its total, or a number is out of bounds.
std::optional<ContentRange> parseContentRange(const std::string& text) {
    const std::string_view prefix = "bytes ";
    if (text.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(text).substr(prefix.size());
    const std::size_t dash = rest.find('-');
    const std::size_t slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> first = lengthOf(rest.substr(0, dash));
    const std::optional<std::int64_t> last = lengthOf(rest.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    const std::string_view totalText = rest.substr(slash + 1);
    if (totalText == "*") {
        return ContentRange{*first, *last, -1};
    }
    const std::optional<std::int64_t> total = lengthOf(totalText);
    // Positions count from zero, so the last byte of a 1000-byte file is 999 and "bytes
    // 100-1000/1000" is refused.
    if (!total || *last >= *total) {
        return std::nullopt;
    }
    return ContentRange{*first, *last, *total};
}

// The answer's Content-Length: nullopt when there is none, -1 when it is not
// a length.
std::optional<std::int64_t> contentLengthOf(const httplib::Response& response) {
    if (!response.has_header("Content-Length")) {
        return std::nullopt;
    }
    // The two results must stay apart: the caller accepts an answer without a length but refuses
    // one whose length cannot be read.
    return lengthOf(response.get_header_value("Content-Length")).value_or(-1);
}

}  // namespace

// State, message and speed change under one lock, so a reader never sees a new state with an old
// reason. Calling it without a message clears the reason of an earlier failure.
void DownloadTransfer::setState(DownloadState state, std::string message) {
    std::lock_guard<std::mutex> lock(statusMutex);
    status.state = state;
    status.message = std::move(message);
    status.bytesPerSecond = 0;
}

DownloadState DownloadTransfer::state() const {
    std::lock_guard<std::mutex> lock(statusMutex);
    return status.state;
}

// The pointer is set only while the scope in transfer() is alive, and both sides hold clientMutex,
// so the scope cannot go away during cancel(). With no transfer in flight this does nothing, which
// is why transfer() also looks at the flags itself.
void DownloadTransfer::cutConnection() {
    std::lock_guard<std::mutex> lock(clientMutex);
    if (transferScope != nullptr) {
        transferScope->cancel();
    }
}

DownloadState DownloadTransfer::transfer(const std::filesystem::path& directory,
                                         const TransferSettings& settings, std::int64_t maxUnannouncedBytes,
                                         const std::function<void()>& created,
                                         const std::function<void()>& resumed) {
    DownloadTransfer& download = *this;
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(download.url);
    if (!parsed) {
        // This comes before any file is opened, so bytes kept from an earlier try stay where they
        // are.
        download.setState(DownloadState::Failed, "Unsupported download URL");
        return DownloadState::Failed;
    }
    // The bytes kept from an earlier try, if any.
    std::optional<TemporaryFile> file;
    std::int64_t base = 0;
    std::string etag;
    std::string lastModified;
    {
        std::lock_guard<std::mutex> lock(download.statusMutex);
        if (!download.temporaryPath.empty()) {
            // The validators are copied together with the path, under the same lock, because they
            // describe exactly those bytes. If the file cannot be reopened, a new one is made
            // below and they are dropped.
            file = TemporaryFile::reopen(download.temporaryPath);
            etag = download.etag;
            lastModified = download.lastModified;
        }
    }
    if (file) {
        base = std::max<std::int64_t>(file->size(), 0);
    } else {
        file = TemporaryFile::create(directory, download.fileName);
        if (!file) {
            // Read at once, before another call can change errno.
            const std::string reason = strerror(errno);
            {
                // Set before the state, so no reader sees this failure
                // without the offer of another folder.
                std::lock_guard<std::mutex> lock(download.statusMutex);
                download.status.folderRefused = true;
            }
            download.setState(DownloadState::Failed,
                              "Cannot create file in " + directory.string() + ": " + reason);
            return DownloadState::Failed;
        }
        etag.clear();
        lastModified.clear();
    }
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(download.statusMutex);
        // True for a file just created, false for one reopened under the path the row already had.
        // The new path is stored before created() runs, and the lock is released first, so the
        // callback can read the row without a deadlock.
        fresh = download.temporaryPath != file->path();
        download.temporaryPath = file->path();
        download.status.received = base;
        download.status.resumable = false;
        download.status.lastDataAt = std::chrono::steady_clock::now();
    }
    if (fresh && created) {
        created();
    }

    httplib::Headers headers;
    // With 100 bytes kept the request says "bytes=100-". If-Range makes the server send the whole
    // file with status 200 if it has changed since, instead of a tail that does not fit the kept
    // bytes.
    if (base > 0) {
        headers.emplace("Range", "bytes=" + std::to_string(base) + "-");
        // If-Range takes a strong ETag or a date.
        if (!etag.empty() && etag.rfind("W/", 0) != 0) {
            headers.emplace("If-Range", etag);
        } else if (!lastModified.empty()) {
            headers.emplace("If-Range", lastModified);
        }
    }

    const std::optional<std::int64_t> expected = download.expectedSize;
    // The size of the whole file as the server gave it.
    std::optional<std::int64_t> announced = expected;
    std::string refusal;
    auto lastByte = std::chrono::steady_clock::now();
    auto windowStart = lastByte;
    std::int64_t windowBytes = 0;
    TransferHooks hooks;
    hooks.onResponse = [&](const httplib::Response& response) -> std::optional<std::int64_t> {
        std::optional<std::int64_t> length = contentLengthOf(response);
        if (length && *length < 0) {
            refusal = "Download failed: the server sent an invalid Content-Length";
            return std::nullopt;
        }
        if (response.status == 206 && base > 0) {
            // The answer to "bytes=N-" must be one range from N to the end of
            // the file, with a body as long as that range: anything else
            // would put bytes at the wrong place.
            const auto range = parseContentRange(response.get_header_value("Content-Range"));
            // With base 100, "bytes 100-999/1000" passes if Content-Length is absent or 900, which
            // is 999 - 100 + 1. A range that stops before the end of the file is refused, since
            // the rest would never be asked for in this try.
            const bool continues = range && response.get_header_value_count("Content-Range") == 1 &&
                                   range->first == base &&
                                   (range->total < 0 || range->last == range->total - 1) &&
                                   (!length || *length == range->last - range->first + 1);
            if (!continues) {
                refusal = "Resume failed: the server sent another range (" +
                          response.get_header_value("Content-Range") + ")";
                return std::nullopt;
            }
            // From here length means the whole file, not this body: 1000 in the example above.
            // That makes it comparable with the expected size and with the length of a 200 answer.
            length = range->total >= 0 ? range->total : range->last + 1;
        } else if (response.status == 200) {
            if (base > 0) {
                // The file changed, or the server ignores ranges: start over.
                logInfo("DownloadManager::run: Starting %s over (HTTP status 200 to a range request)",
                        download.fileName.c_str());
                if (::ftruncate(file->fd(), 0) != 0) {
                    refusal = "Cannot write the file";
                    return std::nullopt;
                }
                // Lowered only after the truncation worked. The progress hook and the final size
                // check add base to what this answer brings, so it must match what was in the file
                // when the body began.
                base = 0;
            }
        } else {
            refusal = (base > 0 ? "Resume failed: HTTP status " : "Download failed: HTTP status ") +
                      std::to_string(response.status);
            return std::nullopt;
        }
        if (length) {
            if (expected && *length != *expected) {
                refusal = "Size mismatch: expected " + sizeText(*expected) + ", the server announced " +
                          sizeText(*length);
                return std::nullopt;
            }
            announced = length;
        }
        {
            std::lock_guard<std::mutex> lock(download.statusMutex);
            download.status.total = announced.value_or(-1);
            download.status.received = base;
            download.status.lastDataAt = std::chrono::steady_clock::now();
            // These replace the old validators before the body arrives, so that bytes kept by a
            // later pause or broken connection are paired with the answer they came from.
            download.etag = response.get_header_value("ETag");
            download.lastModified = response.get_header_value("Last-Modified");
        }
        // The refusal text stays empty here, which is fine because the flags are looked at before
        // the fault once the exchange has ended.
        if (download.cancelRequested || download.pauseRequested) {
            return std::nullopt;
        }
        // Only what is still to come is counted: 1000 announced with 100 kept leaves 900.
        return announced ? *announced - base : maxUnannouncedBytes - base;
    };
    hooks.onProgress = [&](std::int64_t received) {
        const auto now = std::chrono::steady_clock::now();
        // lastByte starts when the try is set up, so a slow first answer counts as a quiet time
        // too and also leads to resumed().
        const bool wasStalled = now - lastByte >= stallShownAfter;
        lastByte = now;
        std::unique_lock<std::mutex> lock(download.statusMutex);
        download.status.received = base + received;
        download.status.lastDataAt = now;
        const double seconds = std::chrono::duration<double>(now - windowStart).count();
        if (seconds >= 1.0) {
            // The speed covers the window just ended, not the whole transfer: 3,000,000 bytes in
            // 1.5 seconds show as 2,000,000 per second.
            download.status.bytesPerSecond = static_cast<double>(received - windowBytes) / seconds;
            windowStart = now;
            windowBytes = received;
        }
        // Released before the callback, which may want to read the status; the mutex cannot be
        // locked twice by one thread.
        lock.unlock();
        if (wasStalled && resumed) {
            resumed();
        }
        return !download.cancelRequested && !download.pauseRequested;
    };

    TransferResult result;
    {
        std::unique_ptr<httplib::SSLClient> client = makeHttpsClient(*parsed, settings);
        CancellationScope scope;
        {
            std::lock_guard<std::mutex> lock(download.clientMutex);
            download.transferScope = &scope;
        }
        // A pause or cancel from before the scope was published found nothing to cut, so the flags
        // are read after publishing it. If one is set, no request is sent and the default result
        // is never judged by its fault.
        if (!download.cancelRequested && !download.pauseRequested) {
            const CancellationScope::Binding binding(scope);
            result = receiveToFile(*client, parsed->target, headers, file->fd(), INT64_MAX, hooks);
        }
        std::lock_guard<std::mutex> lock(download.clientMutex);
        // Cleared before the scope is destroyed at the end of this block, so that cutConnection()
        // cannot reach a dead object.
        download.transferScope = nullptr;
    }
    // Closed before the outcome is judged, because a close can report a write error that the
    // writes themselves did not.
    const bool closed = file->close();
    const std::int64_t received = base + result.received;

    std::string failure;
    bool keep = false;
    DownloadState state = DownloadState::Failed;
    // The order matters: a cut connection also looks like a transport fault, so the flags come
    // first, and cancel wins over pause. Only a pause and a transport fault keep the bytes; after
    // a refusal or a wrong size they cannot be trusted for a resume.
    if (download.cancelRequested) {
        state = DownloadState::Cancelled;
        failure = "Download cancelled";
    } else if (download.pauseRequested) {
        state = DownloadState::Paused;
        keep = true;
    } else if (result.fault == TransferFault::Refused) {
        failure = refusal;
    } else if (result.fault == TransferFault::TooLarge) {
        failure = announced ? "Size mismatch: expected " + sizeText(*announced) + ", received more"
                            : "Download failed: larger than the limit of " + sizeText(maxUnannouncedBytes);
    } else if (result.fault == TransferFault::WriteFailed || !closed) {
        failure = "Cannot write the file";
    } else if (result.fault == TransferFault::Transport) {
        // Interrupted: what arrived stays for a resume.
        keep = true;
        const auto quiet = std::chrono::steady_clock::now() - lastByte;
        // A status shows that the answer had begun, so a silence as long as the read timeout is a
        // stall and not a failed connection.
        if (result.status != 0 && quiet >= settings.readTimeout) {
            failure = "Download stalled: no data for " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(settings.readTimeout).count()) +
                      " s";
        } else {
            failure = refusedForOldTls(result.sslError)
                          ? "Download failed: the server offers only an old, unsafe version of TLS"
                          : "Download failed: " + httplib::to_string(result.error);
        }
    } else if (announced && received != *announced) {
        // Both sides are whole-file sizes: with 100 bytes kept and 850 received, 950 is compared
        // with 1000.
        failure = "Size mismatch: expected " + sizeText(*announced) + ", received " + sizeText(received);
    }
    if (state == DownloadState::Paused) {
        file->keep();
        std::lock_guard<std::mutex> lock(download.statusMutex);
        download.status.received = received;
        download.status.resumable = true;
        download.status.state = DownloadState::Paused;
        download.status.message.clear();
        download.status.bytesPerSecond = 0;
        return DownloadState::Paused;
    }
    if (!failure.empty()) {
        if (keep) {
            file->keep();
        } else {
            file.reset();
        }
        // The failure may quote the server (a Content-Range).
        logWarn("DownloadManager::run: %s (%s)", platform::escapedForLog(failure).c_str(),
                download.fileName.c_str());
        {
            std::lock_guard<std::mutex> lock(download.statusMutex);
            download.status.received = keep ? received : download.status.received;
            download.status.resumable = keep;
            if (!keep) {
                // Without a path the next try creates a new file and starts from zero. The state
                // is set after this, so whoever sees the failure also sees whether it can be
                // resumed.
                download.temporaryPath.clear();
            }
        }
        download.setState(state, failure);
        return state;
    }

    const std::filesystem::path folder = directory;
    const std::string name = download.fileName;
    // Each attempt asks for another candidate name, and a name that is already taken moves on to
    // the next one instead of replacing that file.
    const std::optional<std::filesystem::path> saved = file->publishWithoutOverwrite(
        [&](int attempt) { return DownloadNaming::freePath(folder, name, attempt); }, maxNameAttempts);
    {
        // The path is stored before the state becomes Done, so a reader that sees Done also finds
        // the file.
        std::lock_guard<std::mutex> lock(download.statusMutex);
        download.temporaryPath.clear();
        download.status.path = saved.value_or(std::filesystem::path());
    }
    if (!saved) {
        download.setState(DownloadState::Failed, "Cannot save the file");
        return DownloadState::Failed;
    }
    logInfo("DownloadManager::run: Saved %s", saved->string().c_str());
    download.setState(DownloadState::Done);
    return DownloadState::Done;
}

}  // namespace network
