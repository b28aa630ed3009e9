// Saves build files into the user's Downloads folder, each on a thread of its
// own, so that the frame thread never waits on a download. A file is written
// under a temporary name and renamed when it is complete; a failure, a size
// that differs from the expected one or a cancel removes the temporary file.
// One instance serves the whole run (shared()), so downloads go on when the
// page that started them is left; cancelAll() (application shutdown, and the
// destructor) cancels and joins them all. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // The instance of the run, created on first use.
    static std::shared_ptr<DownloadManager> shared();

    DownloadManager();
    ~DownloadManager();

    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // Folder the files go to. Until one is set, SDL's Downloads folder, or the
    // per-user data folder when the system has none (looked up on the first
    // start, which happens on the main thread).
    void setDirectory(const std::filesystem::path& directory);
    // A PEM file of certificate authorities trusted besides the system's store
    // (default: the one the program was built with); empty for none.
    void setCaBundle(const std::string& path);

    // Starts downloading `url` (an https URL) for the row `key`. The file name
    // is the last path component of `serverName` (or of the URL's path when
    // the name is empty). A size in `expectedSize` must match the received
    // bytes. False, with the reason in the row's status, when the name or the
    // URL is refused; false without a change while the row's download runs.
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

    // The last path component of a server-given name; "" when it is refused
    // (empty, ".", "..", or containing a NUL byte).
    static std::string safeFileName(const std::string& serverName);
    // `directory`/`name`, or with " (2)", " (3)" … before the extension when
    // that file exists.
    static std::filesystem::path freePath(const std::filesystem::path& directory, const std::string& name,
                                          int attempt);

private:
    struct Download;

    static void run(std::shared_ptr<Download> download, std::string caBundle);
    void reapFinished();

    mutable std::mutex mutex;
    // Guarded by mutex.
    std::filesystem::path directory;
    std::string caBundle;
    bool shuttingDown = false;
    std::vector<std::shared_ptr<Download>> downloads;  // latest per key last
};
