#include "network/DownloadManager.h"

#include "network/CancellationScope.h"
#include "platform/HttpsUrl.h"
#include "platform/Platform.h"

#include <SDL3/SDL.h>
#include <httplib.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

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

// A state file larger than this is not read.
constexpr std::uintmax_t maxStateFileBytes = 4 << 20;
// Rows kept in the state file; the oldest finished ones go first.
constexpr std::size_t maxKeptRows = 500;

const char* stateName(DownloadState state) {
    switch (state) {
        case DownloadState::Queued:
            return "queued";
        case DownloadState::Running:
            return "running";
        case DownloadState::Paused:
            return "paused";
        case DownloadState::Done:
            return "done";
        case DownloadState::Failed:
            return "failed";
        case DownloadState::Cancelled:
            return "cancelled";
    }
    return "failed";
}

std::optional<DownloadState> stateFromName(const std::string& name) {
    for (DownloadState state : {DownloadState::Queued, DownloadState::Running, DownloadState::Paused,
                                DownloadState::Done, DownloadState::Failed, DownloadState::Cancelled}) {
        if (name == stateName(state)) {
            return state;
        }
    }
    return std::nullopt;
}

bool isActive(DownloadState state) {
    return state == DownloadState::Queued || state == DownloadState::Running;
}

// ".<name>.XXXXXX.part", the names TemporaryFile gives.
bool looksTemporary(const std::string& name) {
    const std::size_t suffixLength = std::char_traits<char>::length(TemporaryFile::suffix);
    return name.size() > TemporaryFile::nameOverhead && name.front() == '.' &&
           name.compare(name.size() - suffixLength, suffixLength, TemporaryFile::suffix) == 0 &&
           name[name.size() - suffixLength - 7] == '.';
}

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = -1;  // -1 for "*"
};

// "bytes 100-999/1000"; nullopt when it is not one range within its total.
std::optional<ContentRange> parseContentRange(const std::string& text) {
    long long first = 0;
    long long last = 0;
    char total[24] = {};
    if (std::sscanf(text.c_str(), "bytes %lld-%lld/%23s", &first, &last, total) != 3 || first < 0 ||
        last < first) {
        return std::nullopt;
    }
    const std::string totalText = total;
    if (totalText == "*") {
        return ContentRange{first, last, -1};
    }
    if (totalText.find_first_not_of("0123456789") != std::string::npos || totalText.size() > 18) {
        return std::nullopt;
    }
    const std::int64_t size = std::stoll(totalText);
    if (last >= size) {
        return std::nullopt;
    }
    return ContentRange{first, last, size};
}

// The answer's Content-Length: nullopt when there is none, -1 when it is not
// a number.
std::optional<std::int64_t> contentLengthOf(const httplib::Response& response) {
    if (!response.has_header("Content-Length")) {
        return std::nullopt;
    }
    const std::string text = response.get_header_value("Content-Length");
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoll(text);
}

}  // namespace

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

struct DownloadManager::Download {
    // Set at start, read-only afterwards.
    std::string key;
    std::string url;
    std::string fileName;
    std::optional<std::int64_t> expectedSize;

    // Why the thread is asked to stop; set by any thread.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> pauseRequested{false};

    mutable std::mutex statusMutex;
    // Guarded by statusMutex.
    DownloadStatus status;
    // The kept bytes of an unfinished transfer and the validators of the
    // answer they came from, for If-Range.
    std::filesystem::path temporaryPath;
    std::string etag;
    std::string lastModified;

    // The scope the transfer in flight runs under, so that pause and cancel
    // can cut its socket in any phase (also while it connects, which the
    // library's own stop waits for).
    std::mutex clientMutex;
    CancellationScope* transferScope = nullptr;  // guarded by clientMutex

    // Started and joined under Shared::mutex.
    std::thread thread;

    void setState(DownloadState state, std::string message = {}) {
        std::lock_guard<std::mutex> lock(statusMutex);
        status.state = state;
        status.message = std::move(message);
        status.bytesPerSecond = 0;
    }

    DownloadState state() const {
        std::lock_guard<std::mutex> lock(statusMutex);
        return status.state;
    }

    void cutConnection() {
        std::lock_guard<std::mutex> lock(clientMutex);
        if (transferScope != nullptr) {
            transferScope->cancel();
        }
    }
};

struct DownloadManager::Shared {
    explicit Shared(const Settings& settings) : settings(settings) {}

    const Settings settings;

    std::mutex mutex;
    std::condition_variable queueChanged;
    // Guarded by mutex.
    bool shuttingDown = false;
    std::vector<std::shared_ptr<Download>> downloads;  // oldest first, one per key
    std::deque<Download*> waiting;                     // queued, in order
    int running = 0;
    // Threads of rows that were restarted or dropped, joined outside mutex
    // (a thread takes mutex on its way out).
    std::vector<std::thread> retired;

    // Joins the retired threads; called without mutex held.
    void joinRetired() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.swap(retired);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // Serialises writers of the state file.
    std::mutex saveMutex;

    void save();
};

void DownloadManager::Shared::save() {
    if (settings.stateFile.empty()) {
        return;
    }
    nlohmann::json rows = nlohmann::json::array();
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t first = downloads.size() > maxKeptRows ? downloads.size() - maxKeptRows : 0;
        for (std::size_t i = first; i < downloads.size(); ++i) {
            const Download& download = *downloads[i];
            std::lock_guard<std::mutex> statusLock(download.statusMutex);
            nlohmann::json row = {{"key", download.key},
                                  {"url", download.url},
                                  {"name", download.fileName},
                                  {"state", stateName(download.status.state)},
                                  {"received", download.status.received},
                                  {"total", download.status.total},
                                  {"message", download.status.message},
                                  {"path", download.status.path.string()},
                                  {"temporary", download.temporaryPath.filename().string()},
                                  {"etag", download.etag},
                                  {"last_modified", download.lastModified}};
            if (download.expectedSize) {
                row["expected_size"] = *download.expectedSize;
            }
            rows.push_back(std::move(row));
        }
    }
    const std::string text = nlohmann::json{{"downloads", rows}}.dump(1);
    std::lock_guard<std::mutex> lock(saveMutex);
    std::error_code error;
    std::filesystem::create_directories(settings.stateFile.parent_path(), error);
    std::optional<TemporaryFile> file =
        TemporaryFile::create(settings.stateFile.parent_path(), settings.stateFile.filename().string());
    if (!file) {
        logWarn("DownloadManager::save: Cannot write %s", settings.stateFile.string().c_str());
        return;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    bool written = true;
    while (left > 0 && written) {
        const ssize_t count = ::write(file->fd(), data, left);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        written = count > 0;
        data += written ? count : 0;
        left -= written ? static_cast<std::size_t>(count) : 0;
    }
    if (!written || ::fsync(file->fd()) != 0 || !file->publishReplacing(settings.stateFile)) {
        logWarn("DownloadManager::save: Cannot write %s", settings.stateFile.string().c_str());
    }
}

DownloadManager::DownloadManager(Settings settings)
    : settings(std::move(settings)), shared(std::make_shared<Shared>(this->settings)) {
    load();
}

DownloadManager::~DownloadManager() { cancelAll(); }

void DownloadManager::load() {
    if (settings.stateFile.empty()) {
        return;
    }
    std::error_code error;
    nlohmann::json document;
    const std::uintmax_t size = std::filesystem::file_size(settings.stateFile, error);
    if (!error && size <= maxStateFileBytes) {
        std::ifstream in(settings.stateFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        document = nlohmann::json::parse(text.str(), nullptr, false);
    } else if (!error) {
        logWarn("DownloadManager::load: %s is too large; starting with an empty list",
                settings.stateFile.string().c_str());
    }
    std::vector<std::string> referenced;
    if (document.is_object() && document.contains("downloads") && document["downloads"].is_array()) {
        for (const nlohmann::json& row : document["downloads"]) {
            try {
                auto download = std::make_shared<Download>();
                download->key = row.at("key").get<std::string>();
                download->url = row.at("url").get<std::string>();
                download->fileName = safeFileName(row.at("name").get<std::string>());
                if (row.contains("expected_size")) {
                    download->expectedSize = row["expected_size"].get<std::int64_t>();
                }
                const std::optional<DownloadState> state = stateFromName(row.value("state", ""));
                if (download->key.empty() || download->fileName.empty() || !state) {
                    continue;
                }
                DownloadStatus& status = download->status;
                status.state = *state;
                status.fileName = download->fileName;
                status.total = row.value("total", std::int64_t{-1});
                status.message = row.value("message", "");
                status.path = std::filesystem::u8path(row.value("path", ""));
                download->etag = row.value("etag", "");
                download->lastModified = row.value("last_modified", "");
                // Only a temporary file of ours, in the downloads folder.
                const std::string temporary = row.value("temporary", "");
                if (looksTemporary(temporary) && temporary.find('/') == std::string::npos) {
                    download->temporaryPath = settings.directory / std::filesystem::u8path(temporary);
                }
                if (isActive(status.state) || status.state == DownloadState::Paused ||
                    status.state == DownloadState::Failed) {
                    const std::uintmax_t kept =
                        download->temporaryPath.empty()
                            ? 0
                            : std::filesystem::file_size(download->temporaryPath, error);
                    const bool hasBytes = !download->temporaryPath.empty() && !error;
                    status.received = hasBytes ? static_cast<std::int64_t>(kept) : 0;
                    status.resumable = hasBytes;
                    if (!hasBytes) {
                        download->temporaryPath.clear();
                    }
                    if (isActive(status.state)) {
                        // Interrupted by the end of the last run.
                        status.state = DownloadState::Paused;
                        status.message.clear();
                    }
                    if (status.state == DownloadState::Failed && !hasBytes) {
                        status.resumable = false;
                    }
                } else {
                    status.received = row.value("received", std::int64_t{0});
                    download->temporaryPath.clear();
                }
                if (!download->temporaryPath.empty()) {
                    referenced.push_back(download->temporaryPath.filename().string());
                }
                std::erase_if(shared->downloads, [&](const auto& old) { return old->key == download->key; });
                shared->downloads.push_back(std::move(download));
            } catch (const std::exception&) {
                // A damaged row is dropped; the others stay.
            }
        }
    } else if (std::filesystem::exists(settings.stateFile, error)) {
        logWarn("DownloadManager::load: Cannot read %s; starting with an empty list",
                settings.stateFile.string().c_str());
    }
    // Temporary files of transfers nobody can resume any more.
    for (const auto& entry : std::filesystem::directory_iterator(settings.directory, error)) {
        const std::string name = entry.path().filename().string();
        if (looksTemporary(name) &&
            std::find(referenced.begin(), referenced.end(), name) == referenced.end() &&
            entry.is_regular_file(error)) {
            logInfo("DownloadManager::load: Removing stale temporary file %s", name.c_str());
            std::filesystem::remove(entry.path(), error);
        }
    }
}

bool DownloadManager::start(const std::string& key, const std::string& url, const std::string& serverName,
                            std::optional<std::int64_t> expectedSize) {
    std::shared_ptr<Download> download;
    bool launched = false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        std::shared_ptr<Download> previous;
        for (const auto& existing : shared->downloads) {
            if (existing->key == key) {
                previous = existing;
            }
        }
        if (previous) {
            const DownloadState state = previous->state();
            if (isActive(state) || state == DownloadState::Paused) {
                return false;
            }
            if (previous->thread.joinable()) {
                shared->retired.push_back(std::move(previous->thread));
            }
            std::error_code error;
            if (!previous->temporaryPath.empty()) {
                std::filesystem::remove(previous->temporaryPath, error);
            }
            std::erase(shared->downloads, previous);
        }
        download = std::make_shared<Download>();
        download->key = key;
        download->url = url;
        download->expectedSize = expectedSize;
        download->status.total = expectedSize.value_or(-1);
        // The row shows the newest download of its key.
        shared->downloads.push_back(download);
        std::string failure;
        if (shared->shuttingDown) {
            failure = "The application is shutting down";
        } else if (url.size() > maxUrlLength || !platform::parseHttpsUrl(url)) {
            // Checked before anything reads the URL: it comes from the server.
            logWarn("DownloadManager::start: Unsupported download URL (%zu bytes)", url.size());
            failure = "Unsupported download URL";
        } else {
            std::string source = serverName;
            if (source.empty()) {
                // No name from the server: the last segment of the URL's path.
                source = url.substr(0, url.find_first_of("?#"));
            }
            std::error_code error;
            std::filesystem::create_directories(settings.directory, error);
            download->fileName = safeFileName(source, nameMaxOf(settings.directory));
            download->status.fileName = download->fileName;
            if (download->fileName.empty()) {
                logWarn("DownloadManager::start: Refused file name \"%s\"", serverName.c_str());
                failure = "Refused file name";
            }
        }
        if (!failure.empty()) {
            download->setState(DownloadState::Failed, failure);
        } else {
            launched = launch(download);
        }
    }
    shared->joinRetired();
    shared->save();
    return launched;
}

bool DownloadManager::launch(const std::shared_ptr<Download>& download) {
    if (download->thread.joinable()) {
        shared->retired.push_back(std::move(download->thread));
    }
    download->cancelRequested = false;
    download->pauseRequested = false;
    download->setState(DownloadState::Queued);
    shared->waiting.push_back(download.get());
    try {
        download->thread = std::thread(&DownloadManager::run, download, shared);
    } catch (const std::exception& e) {
        std::erase(shared->waiting, download.get());
        download->setState(DownloadState::Failed, std::string("Cannot start download: ") + e.what());
        return false;
    }
    return true;
}

bool DownloadManager::status(const std::string& key, DownloadStatus* out) const {
    std::shared_ptr<Download> download;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const auto& candidate : shared->downloads) {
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

std::vector<DownloadEntry> DownloadManager::list() const {
    std::vector<std::shared_ptr<Download>> all;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        all.assign(shared->downloads.rbegin(), shared->downloads.rend());
    }
    std::vector<DownloadEntry> entries;
    entries.reserve(all.size());
    for (const auto& download : all) {
        std::lock_guard<std::mutex> lock(download->statusMutex);
        entries.push_back({download->key, download->status});
    }
    return entries;
}

void DownloadManager::pause(const std::string& key) {
    std::shared_ptr<Download> target;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const auto& candidate : shared->downloads) {
            if (candidate->key == key && isActive(candidate->state())) {
                target = candidate;
            }
        }
    }
    if (target) {
        target->pauseRequested = true;
        shared->queueChanged.notify_all();
        target->cutConnection();
    }
}

bool DownloadManager::resume(const std::string& key) {
    bool launched = false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->shuttingDown) {
            return false;
        }
        for (const auto& candidate : shared->downloads) {
            if (candidate->key != key) {
                continue;
            }
            const DownloadState state = candidate->state();
            bool resumable = false;
            {
                std::lock_guard<std::mutex> statusLock(candidate->statusMutex);
                resumable = candidate->status.resumable;
            }
            if (state == DownloadState::Paused || (state == DownloadState::Failed && resumable)) {
                launched = launch(candidate);
            }
        }
    }
    shared->joinRetired();
    if (launched) {
        shared->save();
    }
    return launched;
}

bool DownloadManager::retry(const std::string& key) {
    bool launched = false;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->shuttingDown) {
            return false;
        }
        for (const auto& candidate : shared->downloads) {
            const DownloadState state = candidate->state();
            if (candidate->key == key && !candidate->fileName.empty() &&
                (state == DownloadState::Failed || state == DownloadState::Cancelled)) {
                launched = launch(candidate);
            }
        }
    }
    shared->joinRetired();
    if (launched) {
        shared->save();
    }
    return launched;
}

void DownloadManager::cancel(const std::string& key) {
    std::vector<std::shared_ptr<Download>> matching;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const auto& candidate : shared->downloads) {
            if (candidate->key != key) {
                continue;
            }
            const DownloadState state = candidate->state();
            if (isActive(state)) {
                matching.push_back(candidate);
            } else if (state == DownloadState::Paused ||
                       (state == DownloadState::Failed && !candidate->temporaryPath.empty())) {
                // Nothing runs: drop the kept bytes here.
                std::error_code error;
                std::filesystem::remove(candidate->temporaryPath, error);
                std::lock_guard<std::mutex> statusLock(candidate->statusMutex);
                candidate->temporaryPath.clear();
                candidate->status.resumable = false;
                if (state == DownloadState::Paused) {
                    candidate->status.state = DownloadState::Cancelled;
                    candidate->status.message = "Download cancelled";
                }
            }
        }
    }
    for (const auto& download : matching) {
        download->cancelRequested = true;
        shared->queueChanged.notify_all();
        download->cutConnection();
    }
    shared->save();
}

void DownloadManager::clearFinished() {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        std::erase_if(shared->downloads, [this](const std::shared_ptr<Download>& download) {
            bool finished = false;
            {
                std::lock_guard<std::mutex> statusLock(download->statusMutex);
                const DownloadState state = download->status.state;
                finished = state == DownloadState::Done || state == DownloadState::Cancelled ||
                           (state == DownloadState::Failed && download->temporaryPath.empty());
            }
            if (finished && download->thread.joinable()) {
                shared->retired.push_back(std::move(download->thread));
            }
            return finished;
        });
    }
    shared->joinRetired();
    shared->save();
}

void DownloadManager::cancelAll() {
    std::vector<std::shared_ptr<Download>> all;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->shuttingDown = true;
        all = shared->downloads;
    }
    // With a state file they stop as by a pause, so the next run shows them
    // paused and resumes them; without one nobody could, so they are
    // cancelled.
    for (const auto& download : all) {
        (settings.stateFile.empty() ? download->cancelRequested : download->pauseRequested) = true;
    }
    shared->queueChanged.notify_all();
    for (const auto& download : all) {
        download->cutConnection();
    }
    // No thread starts any more: take them all and join them unlocked.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        threads.swap(shared->retired);
        for (const auto& download : shared->downloads) {
            if (download->thread.joinable()) {
                threads.push_back(std::move(download->thread));
            }
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    shared->save();
}

int DownloadManager::runningCount() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    int running = 0;
    for (const auto& download : shared->downloads) {
        running += isActive(download->state()) ? 1 : 0;
    }
    return running;
}

DownloadState DownloadManager::transfer(Download& download, const Settings& settings) {
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(download.url);
    if (!parsed) {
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
            file = TemporaryFile::reopen(download.temporaryPath);
            etag = download.etag;
            lastModified = download.lastModified;
        }
    }
    if (file) {
        base = std::max<std::int64_t>(file->size(), 0);
    } else {
        file = TemporaryFile::create(settings.directory, download.fileName);
        if (!file) {
            download.setState(DownloadState::Failed, std::string("Cannot create file: ") + strerror(errno));
            return DownloadState::Failed;
        }
        etag.clear();
        lastModified.clear();
    }
    {
        std::lock_guard<std::mutex> lock(download.statusMutex);
        download.temporaryPath = file->path();
        download.status.received = base;
        download.status.resumable = false;
    }

    httplib::Headers headers;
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
            const bool continues = range && response.get_header_value_count("Content-Range") == 1 &&
                                   range->first == base &&
                                   (range->total < 0 || range->last == range->total - 1) &&
                                   (!length || *length == range->last - range->first + 1);
            if (!continues) {
                refusal = "Resume failed: the server sent another range (" +
                          response.get_header_value("Content-Range") + ")";
                return std::nullopt;
            }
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
            download.etag = response.get_header_value("ETag");
            download.lastModified = response.get_header_value("Last-Modified");
        }
        if (download.cancelRequested || download.pauseRequested) {
            return std::nullopt;
        }
        return announced ? *announced - base : settings.maxUnannouncedBytes - base;
    };
    hooks.onProgress = [&](std::int64_t received) {
        const auto now = std::chrono::steady_clock::now();
        lastByte = now;
        std::lock_guard<std::mutex> lock(download.statusMutex);
        download.status.received = base + received;
        const double seconds = std::chrono::duration<double>(now - windowStart).count();
        if (seconds >= 1.0) {
            download.status.bytesPerSecond = static_cast<double>(received - windowBytes) / seconds;
            windowStart = now;
            windowBytes = received;
        }
        return !download.cancelRequested && !download.pauseRequested;
    };

    TransferResult result;
    {
        std::unique_ptr<httplib::SSLClient> client = makeHttpsClient(*parsed, settings.transfer);
        CancellationScope scope;
        {
            std::lock_guard<std::mutex> lock(download.clientMutex);
            download.transferScope = &scope;
        }
        if (!download.cancelRequested && !download.pauseRequested) {
            const CancellationScope::Binding binding(scope);
            result = receiveToFile(*client, parsed->target, headers, file->fd(), INT64_MAX, hooks);
        }
        std::lock_guard<std::mutex> lock(download.clientMutex);
        download.transferScope = nullptr;
    }
    const bool closed = file->close();
    const std::int64_t received = base + result.received;

    std::string failure;
    bool keep = false;
    DownloadState state = DownloadState::Failed;
    if (download.cancelRequested) {
        state = DownloadState::Cancelled;
        failure = "Download cancelled";
    } else if (download.pauseRequested) {
        state = DownloadState::Paused;
        keep = true;
    } else if (result.fault == TransferFault::Refused) {
        failure = refusal;
    } else if (result.fault == TransferFault::TooLarge) {
        failure = announced
                      ? "Size mismatch: expected " + sizeText(*announced) + ", received more"
                      : "Download failed: larger than the limit of " + sizeText(settings.maxUnannouncedBytes);
    } else if (result.fault == TransferFault::WriteFailed || !closed) {
        failure = "Cannot write the file";
    } else if (result.fault == TransferFault::Transport) {
        // Interrupted: what arrived stays for a resume.
        keep = true;
        const auto quiet = std::chrono::steady_clock::now() - lastByte;
        if (result.status != 0 && quiet >= settings.transfer.readTimeout) {
            failure =
                "Download stalled: no data for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(settings.transfer.readTimeout).count()) +
                " s";
        } else {
            failure = "Download failed: " + httplib::to_string(result.error);
        }
    } else if (announced && received != *announced) {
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
        logWarn("DownloadManager::run: %s (%s)", failure.c_str(), download.fileName.c_str());
        {
            std::lock_guard<std::mutex> lock(download.statusMutex);
            download.status.received = keep ? received : download.status.received;
            download.status.resumable = keep;
            if (!keep) {
                download.temporaryPath.clear();
            }
        }
        download.setState(state, failure);
        return state;
    }

    const std::filesystem::path folder = settings.directory;
    const std::string name = download.fileName;
    const std::optional<std::filesystem::path> saved = file->publishWithoutOverwrite(
        [&](int attempt) { return freePath(folder, name, attempt); }, maxNameAttempts);
    {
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

void DownloadManager::run(std::shared_ptr<Download> download, std::shared_ptr<Shared> shared) {
    const Settings& settings = shared->settings;
    // Waits for a free slot, in order.
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->queueChanged.wait(lock, [&] {
            return download->cancelRequested || download->pauseRequested ||
                   (shared->running < settings.maxRunning && !shared->waiting.empty() &&
                    shared->waiting.front() == download.get());
        });
        std::erase(shared->waiting, download.get());
        if (download->cancelRequested || download->pauseRequested) {
            lock.unlock();
            shared->queueChanged.notify_all();
            std::error_code error;
            if (download->cancelRequested) {
                std::lock_guard<std::mutex> statusLock(download->statusMutex);
                if (!download->temporaryPath.empty()) {
                    std::filesystem::remove(download->temporaryPath, error);
                    download->temporaryPath.clear();
                }
                download->status.resumable = false;
            }
            download->setState(download->cancelRequested ? DownloadState::Cancelled : DownloadState::Paused,
                               download->cancelRequested ? "Download cancelled" : "");
            shared->save();
            return;
        }
        ++shared->running;
    }
    download->setState(DownloadState::Running);
    shared->queueChanged.notify_all();

    transfer(*download, settings);
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        --shared->running;
    }
    shared->queueChanged.notify_all();
    shared->save();
}

}  // namespace network
