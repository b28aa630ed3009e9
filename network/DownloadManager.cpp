#include "network/DownloadManager.h"

#include "platform/HttpsUrl.h"
#include "platform/Platform.h"

#include <SDL3/SDL.h>
#include <httplib.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <system_error>

namespace network {

namespace {

// " (2)" up to this number before a download gives up finding a free name.
constexpr int maxNameAttempts = 1000;
// Longer URLs are refused before any parsing or connecting.
constexpr std::size_t maxUrlLength = 8192;
// An extension longer than this is not kept when a name is cut.
constexpr std::size_t maxKeptExtension = 32;
// The file system's limit when it does not say.
constexpr std::size_t defaultNameMax = 255;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The longest prefix of `text` of at most `length` bytes that does not end
// inside a UTF-8 sequence.
std::string cutAtCharacter(const std::string& text, std::size_t length) {
    if (text.size() <= length) {
        return text;
    }
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xc0) == 0x80) {
        --length;
    }
    return text.substr(0, length);
}

std::size_t nameMaxOf(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : defaultNameMax;
}

std::string sizeText(std::int64_t bytes) { return std::to_string(bytes) + " bytes"; }

}  // namespace

struct DownloadManager::Download {
    // Set at start, read-only afterwards.
    std::string key;
    std::string url;
    std::string fileName;
    std::optional<std::int64_t> expectedSize;

    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> finished{false};

    mutable std::mutex statusMutex;
    DownloadStatus status;  // guarded by statusMutex

    // The client of a request in flight, so that cancel can cut its socket.
    std::mutex clientMutex;
    httplib::SSLClient* client = nullptr;  // guarded by clientMutex

    std::thread thread;  // started and joined by the manager under its mutex

    void finish(DownloadState state, std::string message, std::filesystem::path path = {}) {
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            status.state = state;
            status.message = std::move(message);
            status.path = std::move(path);
        }
        finished = true;
    }

    void requestCancel() {
        cancelRequested = true;
        std::lock_guard<std::mutex> lock(clientMutex);
        if (client != nullptr) {
            client->stop();
        }
    }
};

DownloadManager::DownloadManager(Settings settings) : settings(std::move(settings)) {}

DownloadManager::~DownloadManager() { cancelAll(); }

std::filesystem::path DownloadManager::defaultDirectory() {
    if (const char* downloads = SDL_GetUserFolder(SDL_FOLDER_DOWNLOADS); downloads != nullptr && *downloads) {
        return std::filesystem::u8path(downloads);
    }
    if (const char* home = SDL_GetUserFolder(SDL_FOLDER_HOME); home != nullptr && *home) {
        const std::filesystem::path folder = std::filesystem::u8path(home) / "Downloads";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (std::filesystem::is_directory(folder, error)) {
            return folder;
        }
    }
    return std::filesystem::u8path(getCacheDirectory());
}

std::string DownloadManager::safeFileName(const std::string& serverName, std::size_t nameMax) {
    if (serverName.find('\0') != std::string::npos) {
        return "";
    }
    const std::size_t separator = serverName.find_last_of("/\\");
    std::string name = separator == std::string::npos ? serverName : serverName.substr(separator + 1);
    if (name.empty() || name == "." || name == "..") {
        return "";
    }
    for (char& c : name) {
        if (isControl(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    // A leading dot would hide the file.
    if (name.front() == '.') {
        name.front() = '_';
    }
    const std::size_t limit =
        nameMax > TemporaryFile::nameOverhead + 1 ? nameMax - TemporaryFile::nameOverhead : 1;
    if (name.size() <= limit) {
        return name;
    }
    // "setup.tar.gz" keeps ".tar.gz", unless that is long: then only ".gz".
    std::string extension;
    if (const std::size_t dot = name.find('.', 1); dot != std::string::npos) {
        extension = name.substr(dot);
        if (extension.size() > maxKeptExtension) {
            extension = name.substr(name.rfind('.'));
        }
        if (extension.size() > maxKeptExtension || extension.size() >= limit) {
            extension.clear();
        }
    }
    const std::string stem = name.substr(0, name.size() - extension.size());
    return cutAtCharacter(stem, limit - extension.size()) + extension;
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
    const std::string numbered =
        name.substr(0, dot) + " (" + std::to_string(attempt) + ")" + name.substr(dot);
    return folder / std::filesystem::u8path(numbered);
}

bool DownloadManager::start(const std::string& key, const std::string& url, const std::string& serverName,
                            std::optional<std::int64_t> expectedSize) {
    std::lock_guard<std::mutex> lock(mutex);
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
    // The row shows the newest download of its key.
    std::erase_if(downloads, [&key](const auto& old) { return old->key == key; });
    downloads.push_back(download);
    if (shuttingDown) {
        download->finish(DownloadState::Failed, "The application is shutting down");
        return false;
    }
    // Checked before anything reads the URL: it comes from the server.
    if (url.size() > maxUrlLength || !platform::parseHttpsUrl(url)) {
        logWarn("DownloadManager::start: Unsupported download URL (%zu bytes)", url.size());
        download->finish(DownloadState::Failed, "Unsupported download URL");
        return false;
    }
    std::string source = serverName;
    if (source.empty()) {
        // No name from the server: the last segment of the URL's path.
        source = url.substr(0, url.find_first_of("?#"));
    }
    std::error_code error;
    std::filesystem::create_directories(settings.directory, error);
    download->fileName = safeFileName(source, nameMaxOf(settings.directory));
    if (download->fileName.empty()) {
        logWarn("DownloadManager::start: Refused file name \"%s\"", serverName.c_str());
        download->finish(DownloadState::Failed, "Refused file name");
        return false;
    }
    try {
        download->thread = std::thread(&DownloadManager::run, download, settings);
    } catch (const std::exception& e) {
        download->finish(DownloadState::Failed, std::string("Cannot start download: ") + e.what());
        return false;
    }
    return true;
}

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
        download->requestCancel();
    }
}

void DownloadManager::cancelAll() {
    std::vector<std::shared_ptr<Download>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        shuttingDown = true;
        all = downloads;
    }
    for (const auto& download : all) {
        download->requestCancel();
    }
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

void DownloadManager::reapFinished() {
    for (const auto& download : downloads) {
        if (download->finished && download->thread.joinable()) {
            download->thread.join();
        }
    }
}

void DownloadManager::run(std::shared_ptr<Download> download, Settings settings) {
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(download->url);
    if (!parsed) {
        download->finish(DownloadState::Failed, "Unsupported download URL");
        return;
    }
    std::optional<TemporaryFile> file = TemporaryFile::create(settings.directory, download->fileName);
    if (!file) {
        download->finish(DownloadState::Failed, std::string("Cannot create file: ") + strerror(errno));
        return;
    }

    const std::optional<std::int64_t> expected = download->expectedSize;
    // The size the server gave in its headers, when the record gave none.
    std::optional<std::int64_t> announced = expected;
    std::string refusal;
    auto lastByte = std::chrono::steady_clock::now();
    TransferHooks hooks;
    hooks.onResponse = [&](const httplib::Response& response) -> std::optional<std::int64_t> {
        if (response.status != 200) {
            refusal = "Download failed: HTTP status " + std::to_string(response.status);
            return std::nullopt;
        }
        if (response.has_header("Content-Length")) {
            const std::string text = response.get_header_value("Content-Length");
            const std::int64_t length = static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10));
            if (expected && length != *expected) {
                refusal = "Size mismatch: expected " + sizeText(*expected) + ", the server announced " +
                          sizeText(length);
                return std::nullopt;
            }
            announced = length;
        }
        {
            std::lock_guard<std::mutex> lock(download->statusMutex);
            download->status.total = announced.value_or(-1);
        }
        if (download->cancelRequested) {
            return std::nullopt;
        }
        return announced.value_or(settings.maxUnannouncedBytes);
    };
    hooks.onProgress = [&](std::int64_t received) {
        lastByte = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(download->statusMutex);
        download->status.received = received;
        return !download->cancelRequested.load();
    };

    TransferResult result;
    {
        std::unique_ptr<httplib::SSLClient> client = makeHttpsClient(*parsed, settings.transfer);
        {
            std::lock_guard<std::mutex> lock(download->clientMutex);
            download->client = client.get();
        }
        if (!download->cancelRequested) {
            result = receiveToFile(*client, parsed->target, {}, file->fd(), INT64_MAX, hooks);
        }
        std::lock_guard<std::mutex> lock(download->clientMutex);
        download->client = nullptr;
    }
    const bool closed = file->close();

    std::string failure;
    DownloadState outcome = DownloadState::Failed;
    if (download->cancelRequested) {
        outcome = DownloadState::Cancelled;
        failure = "Download cancelled";
    } else if (result.fault == TransferFault::Refused) {
        failure = refusal;
    } else if (result.fault == TransferFault::TooLarge) {
        failure = announced ? "Size mismatch: expected " + sizeText(*announced) + ", received more"
                            : "Download failed: larger than the limit of " +
                                  sizeText(settings.maxUnannouncedBytes);
    } else if (result.fault == TransferFault::WriteFailed || !closed) {
        failure = "Cannot write the file";
    } else if (result.fault == TransferFault::Transport) {
        const auto quiet = std::chrono::steady_clock::now() - lastByte;
        if (result.status == 200 && quiet >= settings.transfer.readTimeout) {
            failure = "Download stalled: no data for " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(settings.transfer.readTimeout).count()) +
                      " seconds";
        } else {
            failure = "Download failed: " + httplib::to_string(result.error);
        }
    } else if (expected && result.received != *expected) {
        failure = "Size mismatch: expected " + sizeText(*expected) + ", received " + sizeText(result.received);
    }
    if (!failure.empty()) {
        file.reset();
        logWarn("DownloadManager::run: %s (%s)", failure.c_str(), download->fileName.c_str());
        download->finish(outcome, failure);
        return;
    }

    const std::filesystem::path folder = settings.directory;
    const std::string name = download->fileName;
    const std::optional<std::filesystem::path> saved = file->publishWithoutOverwrite(
        [&](int attempt) { return freePath(folder, name, attempt); }, maxNameAttempts);
    if (!saved) {
        download->finish(DownloadState::Failed, "Cannot save the file");
        return;
    }
    logInfo("DownloadManager::run: Saved %s", saved->string().c_str());
    download->finish(DownloadState::Done, "", *saved);
}

}  // namespace network
