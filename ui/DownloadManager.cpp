/*
 * Runs each download on a thread of its own, from start() through a temporary file to a final name
 * that is still free. start() puts a Download record into the manager's list under the manager's
 * mutex; run() then works on that record without taking this mutex, which is why cancelAll() may
 * join threads while holding it. Callers follow the progress through status(), which copies the
 * record's guarded status. Cancelling sets a flag and stops the client in use, and run() turns
 * that into the Cancelled state and removes the temporary file.
 */
#include "ui/DownloadManager.h"

#include "network/TlsTrust.h"
#include "platform/HttpsUrl.h"
#include "platform/Platform.h"

#include <SDL3/SDL.h>
#include <httplib.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <system_error>

namespace {

constexpr time_t connectTimeoutSeconds = 10;
constexpr time_t readTimeoutSeconds = 30;
// " (2)" up to this number before a download gives up finding a free name.
constexpr int maxNameAttempts = 1000;
constexpr const char* temporarySuffix = ".part";

// Writes the whole block: write() may take only part of it, so the loop moves on by what was taken
// and offers the rest again. A call interrupted by a signal is repeated; another error returns
// false and may leave part of the block in the file.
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

std::filesystem::path defaultDirectory() {
    // SDL returns null when it knows no such folder; an empty string is treated the same way.
    if (const char* downloads = SDL_GetUserFolder(SDL_FOLDER_DOWNLOADS); downloads != nullptr && *downloads) {
        return std::filesystem::u8path(downloads);
    }
    return std::filesystem::u8path(getCacheDirectory());
}

}  // namespace

// One download's record, shared by the manager's list and the download's thread, so it lives until
// both have let go of it.
struct DownloadManager::Download {
    // Set at start, read-only afterwards.
    std::string key;
    std::string url;
    std::string fileName;
    std::optional<std::int64_t> expectedSize;
    std::filesystem::path directory;

    // Set by cancel and cancelAll; the thread reads it before the request, in the request's
    // callbacks and when it decides the outcome.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> finished{false};

    mutable std::mutex statusMutex;
    DownloadStatus status;  // guarded by statusMutex

    // The client of a request in flight, so that cancel can cut its socket.
    std::mutex clientMutex;
    // Points at a local variable of run(), so it is set only while that client exists.
    httplib::SSLClient* client = nullptr;  // guarded by clientMutex

    std::thread thread;  // started and joined by the manager under its mutex

    // Publishes the end result. `finished` is set last, when the status is complete, so whoever
    // sees it true finds the final state. The manager may join the thread from then on, so run()
    // returns right after calling this.
    void finish(DownloadState state, std::string message, std::filesystem::path path = {}) {
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            status.state = state;
            status.message = std::move(message);
            status.path = std::move(path);
        }
        finished = true;
    }
};

std::shared_ptr<DownloadManager> DownloadManager::shared() {
    static const std::shared_ptr<DownloadManager> instance = std::make_shared<DownloadManager>();
    return instance;
}

DownloadManager::DownloadManager() : caBundle(network::defaultCaBundle()) {}

DownloadManager::~DownloadManager() { cancelAll(); }

// Applies to later starts only: each download keeps its own copy of the folder.
void DownloadManager::setDirectory(const std::filesystem::path& folder) {
    std::lock_guard<std::mutex> lock(mutex);
    directory = folder;
}

void DownloadManager::setCaBundle(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    caBundle = path;
}

std::string DownloadManager::safeFileName(const std::string& serverName) {
    // A NUL byte would cut the name short in the C calls that create the file.
    if (serverName.find('\0') != std::string::npos) {
        return "";
    }
    // Both separators count on every platform: "a/b\c.zip" gives "c.zip". A trailing separator
    // leaves an empty name, which is refused below.
    const std::size_t separator = serverName.find_last_of("/\\");
    std::string name = separator == std::string::npos ? serverName : serverName.substr(separator + 1);
    if (name.empty() || name == "." || name == "..") {
        return "";
    }
    return name;
}

std::filesystem::path DownloadManager::freePath(const std::filesystem::path& folder, const std::string& name,
                                                int attempt) {
    if (attempt <= 1) {
        return folder / std::filesystem::u8path(name);
    }
    // "setup.tar.gz" becomes "setup (2).tar.gz"; a leading dot is no extension.
    std::size_t dot = name.find('.', 1);
    if (dot == std::string::npos) {
        dot = name.size();
    }
    // With ".config" no dot is found after the first character, so the number goes to the end and
    // attempt 2 gives ".config (2)".
    const std::string numbered =
        name.substr(0, dot) + " (" + std::to_string(attempt) + ")" + name.substr(dot);
    return folder / std::filesystem::u8path(numbered);
}

// Holds the mutex throughout, so two starts of one key cannot both pass the check for a running
// download. A refused name still leaves its record in the list, where status() finds the reason.
bool DownloadManager::start(const std::string& key, const std::string& url, const std::string& serverName,
                            std::optional<std::int64_t> expectedSize) {
    std::lock_guard<std::mutex> lock(mutex);
    // Joins the threads of downloads that have finished by now: the erase below may drop their
    // records, and destroying a std::thread that is still joinable terminates the program.
    reapFinished();
    for (const auto& existing : downloads) {
        if (existing->key == key && !existing->finished) {
            return false;
        }
    }
    auto download = std::make_shared<Download>();
    download->key = key;
    download->url = url;
    download->expectedSize = expectedSize;
    download->status.total = expectedSize.value_or(-1);
    std::string source = serverName;
    if (source.empty()) {
        // No name from the server: the last segment of the URL's path.
        source = url.substr(0, url.find_first_of("?#"));
    }
    download->fileName = safeFileName(source);
    // The row shows the newest download of its key.
    std::erase_if(downloads, [&key](const auto& old) { return old->key == key; });
    downloads.push_back(download);
    if (shuttingDown) {
        download->finish(DownloadState::Failed, "The application is shutting down");
        return false;
    }
    if (download->fileName.empty()) {
        logWarn("DownloadManager::start: Refused file name \"%s\"", serverName.c_str());
        download->finish(DownloadState::Failed, "Refused file name");
        return false;
    }
    if (directory.empty()) {
        directory = defaultDirectory();
    }
    download->directory = directory;
    try {
        // The thread gets its own reference to the record and a copy of the bundle path, so a
        // later setCaBundle does not touch it. The constructor throws when the system cannot
        // create a thread.
        download->thread = std::thread(&DownloadManager::run, download, caBundle);
    } catch (const std::exception& e) {
        download->finish(DownloadState::Failed, std::string("Cannot start download: ") + e.what());
        return false;
    }
    return true;
}

// The manager's mutex covers only the search; the copy is made under the record's own mutex. `out`
// is left alone when the key is unknown.
bool DownloadManager::status(const std::string& key, DownloadStatus* out) const {
    std::shared_ptr<Download> download;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& candidate : downloads) {
            if (candidate->key == key) {
                download = candidate;
            }
        }
    }
    if (!download) {
        return false;
    }
    std::lock_guard<std::mutex> lock(download->statusMutex);
    *out = download->status;
    return true;
}

void DownloadManager::cancel(const std::string& key) {
    std::vector<std::shared_ptr<Download>> matching;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& candidate : downloads) {
            if (candidate->key == key) {
                matching.push_back(candidate);
            }
        }
    }
    for (const auto& download : matching) {
        // The flag is set before the client is looked up, while run() publishes the client before
        // it reads the flag. So a cancel either finds a client to stop or is seen by run() before
        // the request starts, and the callbacks check the flag again.
        download->cancelRequested = true;
        std::lock_guard<std::mutex> lock(download->clientMutex);
        if (download->client != nullptr) {
            download->client->stop();
        }
    }
}

void DownloadManager::cancelAll() {
    std::vector<std::shared_ptr<Download>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set in the same locked step that copies the list, so no start can add a thread that the
        // copy misses.
        shuttingDown = true;
        all = downloads;
    }
    for (const auto& download : all) {
        download->cancelRequested = true;
        std::lock_guard<std::mutex> lock(download->clientMutex);
        if (download->client != nullptr) {
            download->client->stop();
        }
    }
    // The clients are stopped before the joins, so that a thread waiting for data need not sit out
    // its read timeout.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& download : downloads) {
        if (download->thread.joinable()) {
            download->thread.join();
        }
    }
}

int DownloadManager::runningCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    int running = 0;
    for (const auto& download : downloads) {
        running += download->finished ? 0 : 1;
    }
    return running;
}

// Called with the mutex held. `finished` is set at the end of a thread's work, so the join is
// short; joinable() skips records whose thread never started or was joined before.
void DownloadManager::reapFinished() {
    for (const auto& download : downloads) {
        if (download->finished && download->thread.joinable()) {
            download->thread.join();
        }
    }
}

void DownloadManager::run(std::shared_ptr<Download> download, std::string caBundle) {
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(download->url);
    if (!parsed || parsed->scheme != "https") {
        download->finish(DownloadState::Failed, "Unsupported download URL");
        return;
    }
    const std::string& host = parsed->host;
    const int port = parsed->port;
    const std::string& target = parsed->target;

    std::error_code error;
    // The error is not looked at here: without the folder, creating the temporary file fails and
    // reports the reason.
    std::filesystem::create_directories(download->directory, error);
    std::string temporary = (download->directory /
                             std::filesystem::u8path("." + download->fileName + ".XXXXXX" + temporarySuffix))
                                .string();
    // mkstemps replaces the six X in place, so `temporary` holds the real name afterwards; the
    // suffix length, 5 for ".part", tells it where they are. The file lies in the target folder,
    // so the link or rename at the end stays within one folder.
    const int fd = mkstemps(temporary.data(), static_cast<int>(strlen(temporarySuffix)));
    if (fd < 0) {
        download->finish(DownloadState::Failed, std::string("Cannot create file: ") + strerror(errno));
        return;
    }

    bool writeFailed = false;
    int httpStatus = 0;
    httplib::Result result;
    {
        // The client lives in this block only. The record's pointer to it is cleared under
        // clientMutex before the block ends, so that cancel cannot reach a destroyed client.
        httplib::SSLClient client(host, port);
        client.set_connection_timeout(connectTimeoutSeconds, 0);
        client.set_read_timeout(readTimeoutSeconds, 0);
        network::applyTlsTrust(client, caBundle);
        {
            std::lock_guard<std::mutex> lock(download->clientMutex);
            download->client = &client;
        }
        if (!download->cancelRequested) {
            result = client.Get(
                target, httplib::Headers{},
                [&](const httplib::Response& response) {
                    httpStatus = response.status;
                    // Returning false ends the request before the body, so an error page is not
                    // written into the file.
                    if (response.status != 200) {
                        return false;
                    }
                    if (response.has_header("Content-Length")) {
                        std::lock_guard<std::mutex> lock(download->statusMutex);
                        // The server's figure replaces the expected size in the status shown; the
                        // check after the transfer still uses expectedSize.
                        download->status.total = static_cast<std::int64_t>(
                            std::strtoll(response.get_header_value("Content-Length").c_str(), nullptr, 10));
                    }
                    return !download->cancelRequested.load();
                },
                [&](const char* data, std::size_t length) {
                    if (!writeAll(fd, data, length)) {
                        writeFailed = true;
                        return false;
                    }
                    std::lock_guard<std::mutex> lock(download->statusMutex);
                    download->status.received += static_cast<std::int64_t>(length);
                    return !download->cancelRequested.load();
                });
        }
        std::lock_guard<std::mutex> lock(download->clientMutex);
        download->client = nullptr;
    }
    // close() can report a write error that the system had put off, so its result counts for the
    // outcome.
    const bool closed = ::close(fd) == 0;
    std::int64_t received = 0;
    {
        std::lock_guard<std::mutex> lock(download->statusMutex);
        received = download->status.received;
    }

    std::string failure;
    DownloadState outcome = DownloadState::Failed;
    // The order picks the real cause. A cancel, a failed write and a status other than 200 make
    // the request itself fail too, so httplib's own error is asked only after them. The size is
    // compared once the request has succeeded.
    if (download->cancelRequested) {
        outcome = DownloadState::Cancelled;
        failure = "Download cancelled";
    } else if (writeFailed || !closed) {
        failure = "Cannot write the file";
    } else if (httpStatus != 0 && httpStatus != 200) {
        failure = "Download failed: HTTP status " + std::to_string(httpStatus);
    } else if (!result) {
        failure = "Download failed: " + httplib::to_string(result.error());
    } else if (download->expectedSize && received != *download->expectedSize) {
        failure = "Size mismatch: expected " + std::to_string(*download->expectedSize) + " bytes, received " +
                  std::to_string(received) + " bytes";
    }
    if (!failure.empty()) {
        std::filesystem::remove(temporary, error);
        logWarn("DownloadManager::run: %s (%s)", failure.c_str(), download->fileName.c_str());
        download->finish(outcome, failure);
        return;
    }

    // A hard link never replaces an existing file; where the file system has
    // none, rename after checking that the name is free.
    for (int attempt = 1; attempt <= maxNameAttempts; ++attempt) {
        // For "app.zip" the names tried are "app.zip", "app (2).zip" and so on up to "app
        // (1000).zip".
        const std::filesystem::path candidate = freePath(download->directory, download->fileName, attempt);
        std::filesystem::create_hard_link(temporary, candidate, error);
        if (!error) {
            // Both names now refer to the same data; removing the temporary one leaves the
            // finished file in place.
            std::filesystem::remove(temporary, error);
            logInfo("DownloadManager::run: Saved %s", candidate.string().c_str());
            download->finish(DownloadState::Done, "", candidate);
            return;
        }
        if (error == std::errc::file_exists) {
            continue;
        }
        // The link failed for a reason other than a taken name. A free candidate gets a rename,
        // and if that fails too the loop ends, as another number would not help; a taken candidate
        // leads on to the next number.
        if (!std::filesystem::exists(candidate, error)) {
            std::filesystem::rename(temporary, candidate, error);
            if (!error) {
                logInfo("DownloadManager::run: Saved %s", candidate.string().c_str());
                download->finish(DownloadState::Done, "", candidate);
                return;
            }
            break;
        }
    }
    std::filesystem::remove(temporary, error);
    download->finish(DownloadState::Failed, "Cannot save the file");
}
