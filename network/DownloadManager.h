// Saves build files into a folder, each on a thread of its own, so that the
// frame thread never waits on a download. A file is written under a
// temporary name and renamed when it is complete; a failure, a size that
// differs from the announced one or a cancel removes the temporary file.
// Owned by the application (created at start-up, cancelAll() at shutdown) and
// handed to the pages that start downloads, so downloads go on when the page
// that started them is left. Any thread.
#pragma once

#include "network/HttpsTransfer.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace network {

enum class DownloadState { Running, Done, Failed, Cancelled };

struct DownloadStatus {
    DownloadState state = DownloadState::Running;
    std::int64_t received = 0;   // bytes written so far
    std::int64_t total = -1;     // expected bytes, -1 when unknown
    std::string message;         // the reason of a failure
    std::filesystem::path path;  // where the finished file is
};

class DownloadManager {
public:
    struct Settings {
        // Folder the files go to (created when missing).
        std::filesystem::path directory;
        // Trust and timeouts; the read timeout is how long a transfer may
        // stall before it fails.
        TransferSettings transfer;
        // Most bytes taken from a body whose size nobody announced.
        std::int64_t maxUnannouncedBytes = std::int64_t{64} << 30;
    };

    explicit DownloadManager(Settings settings);
    ~DownloadManager();

    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // The folder downloads go to by default: SDL's Downloads folder; when the
    // system names none, ~/Downloads (created when missing); else the per-user
    // data folder. Main thread (SDL's folder look-up).
    static std::filesystem::path defaultDirectory();
    const std::filesystem::path& directory() const { return settings.directory; }

    // Starts downloading `url` (an https URL) for the row `key`. The file name
    // is made from the last path component of `serverName` (or of the URL's
    // path when the name is empty). A size in `expectedSize` must match the
    // received bytes. False, with the reason in the row's status, when the
    // name or the URL is refused; false without a change while the row's
    // download runs.
    bool start(const std::string& key, const std::string& url, const std::string& serverName,
               std::optional<std::int64_t> expectedSize);
    // The row's latest download; false when it never had one.
    bool status(const std::string& key, DownloadStatus* out) const;
    // Asks the row's running download to stop; it removes its temporary file.
    void cancel(const std::string& key);
    // Cancels every running download and waits for all threads. Later starts
    // are refused.
    void cancelAll();
    // Number of downloads whose thread is still running.
    int runningCount() const;

    // The name a server-given name is saved under: its last path component,
    // control characters and a leading dot replaced by "_", cut (keeping the
    // extension, at a character boundary) so that its temporary name fits in
    // `nameMax` bytes. "" when it is refused (empty, ".", "..", or holding a
    // NUL byte).
    static std::string safeFileName(const std::string& serverName, std::size_t nameMax = 255);
    // `directory`/`name`, or with " (2)", " (3)" … before the extension when
    // that file exists.
    static std::filesystem::path freePath(const std::filesystem::path& directory, const std::string& name,
                                          int attempt);

private:
    struct Download;

    static void run(std::shared_ptr<Download> download, Settings settings);
    void reapFinished();

    const Settings settings;

    mutable std::mutex mutex;
    // Guarded by mutex.
    bool shuttingDown = false;
    std::vector<std::shared_ptr<Download>> downloads;  // latest per key last
};

}  // namespace network
