#include "network/DownloadStateFile.h"

#include "network/DownloadNaming.h"
#include "platform/Platform.h"

#include <errno.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_set>

namespace network {

namespace {

// A state file larger than this is not read.
constexpr std::uintmax_t maxStateFileBytes = 4 << 20;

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

}  // namespace

DownloadStateFile::DownloadStateFile(std::filesystem::path file, std::filesystem::path directory,
                                     std::filesystem::path fallback)
    : file(std::move(file)), directory(std::move(directory)), fallback(std::move(fallback)) {}

void DownloadStateFile::save(const std::vector<std::shared_ptr<DownloadTransfer>>& downloads) {
    if (file.empty()) {
        return;
    }
    nlohmann::json rows = nlohmann::json::array();
    const std::size_t first = downloads.size() > maxKeptRows ? downloads.size() - maxKeptRows : 0;
    for (std::size_t i = first; i < downloads.size(); ++i) {
        const DownloadTransfer& download = *downloads[i];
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
        if (download.status.inFallback) {
            row["in_fallback"] = true;
        }
        rows.push_back(std::move(row));
    }
    const std::string text = nlohmann::json{{"downloads", rows}}.dump(1);
    std::lock_guard<std::mutex> lock(saveMutex);
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    std::optional<TemporaryFile> temporary =
        TemporaryFile::create(file.parent_path(), file.filename().string());
    if (!temporary) {
        logWarn("DownloadManager::save: Cannot write %s", file.string().c_str());
        return;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    bool written = true;
    while (left > 0 && written) {
        const ssize_t count = ::write(temporary->fd(), data, left);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        written = count > 0;
        data += written ? count : 0;
        left -= written ? static_cast<std::size_t>(count) : 0;
    }
    if (!written || ::fsync(temporary->fd()) != 0 || !temporary->publishReplacing(file)) {
        logWarn("DownloadManager::save: Cannot write %s", file.string().c_str());
    }
}

namespace {

// The row of the state file as a transfer; nullptr for a row that is
// damaged or names no key, file or state.
std::shared_ptr<DownloadTransfer> rowFrom(const nlohmann::json& row, const std::filesystem::path& downloads,
                                          const std::filesystem::path& fallback) {
    auto download = std::make_shared<DownloadTransfer>();
    download->key = row.at("key").get<std::string>();
    download->url = row.at("url").get<std::string>();
    download->fileName = DownloadNaming::safeFileName(row.at("name").get<std::string>());
    if (row.contains("expected_size")) {
        download->expectedSize = row["expected_size"].get<std::int64_t>();
    }
    const std::optional<DownloadState> state = stateFromName(row.value("state", ""));
    if (download->key.empty() || download->fileName.empty() || !state) {
        return nullptr;
    }
    DownloadStatus& status = download->status;
    status.state = *state;
    status.fileName = download->fileName;
    status.total = row.value("total", std::int64_t{-1});
    status.message = row.value("message", "");
    status.path = std::filesystem::u8path(row.value("path", ""));
    download->etag = row.value("etag", "");
    download->lastModified = row.value("last_modified", "");
    // Only the fallback folder of this run, never a folder the file names.
    status.inFallback = !fallback.empty() && row.value("in_fallback", false);
    const std::filesystem::path& directory = status.inFallback ? fallback : downloads;
    // Only a temporary file of ours, in the row's folder.
    const std::string temporary = row.value("temporary", "");
    if (DownloadNaming::looksTemporary(temporary) && temporary.find('/') == std::string::npos) {
        download->temporaryPath = directory / std::filesystem::u8path(temporary);
    }
    std::error_code error;
    if (isQueuedOrRunning(status.state) || status.state == DownloadState::Paused ||
        status.state == DownloadState::Failed) {
        const std::uintmax_t kept =
            download->temporaryPath.empty() ? 0 : std::filesystem::file_size(download->temporaryPath, error);
        const bool hasBytes = !download->temporaryPath.empty() && !error;
        status.received = hasBytes ? static_cast<std::int64_t>(kept) : 0;
        status.resumable = hasBytes;
        if (!hasBytes) {
            download->temporaryPath.clear();
        }
        if (isQueuedOrRunning(status.state)) {
            // Interrupted by the end of the last run.
            status.state = DownloadState::Paused;
            status.message.clear();
        }
    } else {
        status.received = row.value("received", std::int64_t{0});
        download->temporaryPath.clear();
    }
    return download;
}

// The temporary file a row names, if it names one of ours.
std::optional<std::string> temporaryNameOf(const nlohmann::json& row) {
    if (!row.is_object()) {
        return std::nullopt;
    }
    const auto found = row.find("temporary");
    if (found == row.end() || !found->is_string()) {
        return std::nullopt;
    }
    const std::string name = found->get<std::string>();
    if (!DownloadNaming::looksTemporary(name) || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

}  // namespace

std::vector<std::shared_ptr<DownloadTransfer>> DownloadStateFile::load() {
    std::vector<std::shared_ptr<DownloadTransfer>> downloads;
    if (file.empty()) {
        return downloads;
    }
    std::error_code error;
    nlohmann::json document;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        return downloads;  // no list yet (or none to be read): nothing to clean up either
    }
    if (size > maxStateFileBytes) {
        logWarn("DownloadManager::load: %s is too large; starting with an empty list", file.string().c_str());
        return downloads;
    }
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        document = nlohmann::json::parse(text.str(), nullptr, false);
    }
    if (!document.is_object() || !document.contains("downloads") || !document["downloads"].is_array()) {
        // Whatever it named stays where it is: a list that cannot be read
        // cannot say which temporary files are ours.
        logWarn("DownloadManager::load: Cannot read %s; starting with an empty list", file.string().c_str());
        return downloads;
    }
    const nlohmann::json& rows = document["downloads"];
    // The newest rows come last, and a key's newest row replaces its older
    // ones: read from the end, each key once, up to the rows ever kept.
    std::unordered_set<std::string> keys;
    // Every temporary file a row names: the files this client made.
    std::unordered_set<std::string> ours;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        if (const std::optional<std::string> temporary = temporaryNameOf(*row)) {
            ours.insert(*temporary);
        }
        if (downloads.size() >= maxKeptRows) {
            continue;
        }
        try {
            std::shared_ptr<DownloadTransfer> download = rowFrom(*row, directory, fallback);
            // A failure with nothing kept to resume belongs to the run it
            // happened in (a folder fixed since, a server back): its key is
            // taken so no older row of it comes back either.
            if (download && keys.insert(download->key).second &&
                !(download->status.state == DownloadState::Failed && !download->status.resumable)) {
                downloads.push_back(std::move(download));
            }
        } catch (const std::exception&) {
            // A damaged row is dropped; the others stay.
        }
    }
    std::reverse(downloads.begin(), downloads.end());
    std::unordered_set<std::string> referenced;
    for (const auto& download : downloads) {
        if (!download->temporaryPath.empty()) {
            referenced.insert(download->temporaryPath.filename().string());
        }
    }
    // Temporary files of ours that no row can resume any more. Files the
    // list never named (another program's, whatever their names) stay.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (ours.count(name) != 0 && referenced.count(name) == 0 && entry.is_regular_file(error) &&
            !entry.is_symlink(error)) {
            logInfo("DownloadManager::load: Removing stale temporary file %s", name.c_str());
            std::filesystem::remove(entry.path(), error);
        }
    }
    return downloads;
}

}  // namespace network
