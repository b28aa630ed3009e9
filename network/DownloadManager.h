// Saves build files into a folder, each on a thread of its own, so that the
// frame thread never waits on a download. A file is written under a
// temporary name and renamed when it is complete; a size that differs from
// the announced one or a cancel removes the temporary file, a pause or a
// broken connection keeps it so the transfer can resume with a range
// request. At most `maxRunning` transfers run at once, the rest wait in
// order. The list, with each unfinished transfer's state, is kept in a JSON
// file across runs. Owned by the application (created at start-up,
// cancelAll() at shutdown) and handed to the pages and the downloads panel.
// Any thread.
#pragma once

#include "network/DownloadStatus.h"
#include "network/HttpsTransfer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace network {

class DownloadQueue;

class DownloadManager {
public:
    struct Settings {
        // Folder the files go to (created when missing).
        std::filesystem::path directory;
        // Offered when a file cannot be created in `directory`; empty for
        // none.
        std::filesystem::path fallbackDirectory;
        // Called from a transfer's thread when its row changes state, and
        // when bytes come again to a transfer shown as stalled, so an idle
        // window shows it. May be empty.
        std::function<void()> wake;
        // Trust and timeouts; the read timeout is how long a transfer may
        // stall before it fails (and can be resumed).
        TransferSettings transfer;
        // Most bytes taken from a body whose size nobody announced.
        std::int64_t maxUnannouncedBytes = std::int64_t{64} << 30;
        // Transfers running at once; later ones wait.
        int maxRunning = 3;
        // The list kept across runs; empty for none. When set, temporary
        // files in `directory` that no entry refers to are removed at start.
        std::filesystem::path stateFile;
    };

    // Starts reading the state file on a thread of its own; its rows join
    // the list once read (unfinished transfers come back paused).
    explicit DownloadManager(Settings settings);
    ~DownloadManager();

    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    const std::filesystem::path& directory() const { return settings.directory; }
    const std::filesystem::path& fallbackDirectory() const { return settings.fallbackDirectory; }
    // Blocks until the state file has been read (at once without one). Not
    // on the frame thread: for tests and tools that need the old rows.
    void waitUntilLoaded();

    // Starts downloading `url` (an https URL) for the row `key`. The file name
    // is made from the last path component of `serverName` (or of the URL's
    // path when the name is empty). A size in `expectedSize` must match the
    // received bytes. False, with the reason in the row's status, when the
    // name or the URL is refused; false without a change while the row's
    // download is queued, runs or is paused.
    bool start(const std::string& key, const std::string& url, const std::string& serverName,
               std::optional<std::int64_t> expectedSize);
    // The row's latest download; false when it never had one.
    bool status(const std::string& key, DownloadStatus* out) const;
    // Every row, newest first.
    std::vector<DownloadEntry> list() const;
    // Stops a queued or running transfer, keeping what it received.
    void pause(const std::string& key);
    // Continues a paused transfer, or a failed one that kept its bytes (a
    // retry starts over otherwise). False when the row has nothing to resume.
    bool resume(const std::string& key);
    // Tries a failed or cancelled row again: from the kept bytes when it has
    // them, else from the start. False when there is nothing to retry (the
    // row runs, or its URL or name was refused).
    bool retry(const std::string& key);
    // Tries a row whose file could not be created in the downloads folder
    // again in the fallback folder. False when the row failed otherwise or
    // there is no other folder to offer.
    bool retryInFallback(const std::string& key);
    // Asks the row's download to stop; it removes its temporary file.
    void cancel(const std::string& key);
    // Forgets the rows that are done, failed or cancelled.
    void clearFinished();
    // Stops every running download and waits for all threads. Later starts
    // are refused. With a state file, unfinished transfers are kept as paused
    // (their temporary files stay) so the next run can resume them; without
    // one they are cancelled.
    void cancelAll();
    // Number of downloads queued or running.
    int runningCount() const;
    // Number of downloads running with bytes in the last stallShownAfter:
    // the ones whose progress a window follows frame by frame.
    int movingCount() const;

private:
    const Settings settings;
    // The list and the run queue, shared with the download threads.
    std::shared_ptr<DownloadQueue> queue;
};

}  // namespace network
