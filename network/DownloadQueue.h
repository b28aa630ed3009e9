// The downloads list and its run queue: every row, oldest first and one per
// key, the rows waiting for a free slot in order, and the thread each row
// runs on; at most `maxRunning` transfers run at once. Shared by the
// downloads manager and the rows' threads (a thread keeps it alive while it
// runs); members are guarded by `mutex` as noted.
#pragma once

#include "network/DownloadManager.h"
#include "network/DownloadStateFile.h"
#include "network/DownloadTransfer.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace network {

class DownloadQueue : public std::enable_shared_from_this<DownloadQueue> {
public:
    explicit DownloadQueue(const DownloadManager::Settings& settings);

    // Queues the row and starts its thread, which waits for a slot; false,
    // with the reason in the row's status, when no thread could start.
    // Called with `mutex` held.
    bool launch(const std::shared_ptr<DownloadTransfer>& download);
    // Joins the threads of rows that were restarted or dropped; called
    // without `mutex` held.
    void joinRetired();
    // Writes the list to the state file, if there is one; before the file
    // was read, only once it has been. Without `mutex`.
    void save();
    // Reads the state file on a thread of its own: its rows join the list
    // (before any started meanwhile, which replace theirs of the same key)
    // once it is read. Without a state file the list counts as read at once.
    void startLoading();
    // Blocks until the state file has been read; joins its thread.
    void finishLoading();
    // Calls the settings' wake, if any. Any thread.
    void wake() const;

    const DownloadManager::Settings settings;
    DownloadStateFile stateFile;

    std::mutex mutex;
    std::condition_variable queueChanged;
    // Guarded by mutex.
    bool shuttingDown = false;
    std::vector<std::shared_ptr<DownloadTransfer>> downloads;  // oldest first, one per key
    std::deque<DownloadTransfer*> waiting;                     // queued, in order
    int running = 0;
    // Threads of rows that were restarted or dropped, joined outside mutex
    // (a thread takes mutex on its way out).
    std::vector<std::thread> retired;
    // Whether the state file has been read, and whether a save waits for it.
    bool loaded = false;
    bool savePending = false;

    // Reads the state file; joined by finishLoading.
    std::thread loader;

private:
    // A row's thread: waits for a free slot in order, then transfers.
    static void run(std::shared_ptr<DownloadTransfer> download, std::shared_ptr<DownloadQueue> queue);
};

}  // namespace network
