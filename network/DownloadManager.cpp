/*
 * Carries out what the user asks of downloads: each call finds rows by key in the shared
 * DownloadQueue, checks their state and then launches them, sets a request flag or drops them. The
 * queue's mutex guards the list and each download's statusMutex guards its status; where both are
 * held, the queue's is taken first. Threads to be joined are moved to the retired list under the
 * lock and joined after it is released. Calls that change rows save the queue at the end. Once
 * cancelAll has set shuttingDown, nothing is launched any more.
 */
#include "network/DownloadManager.h"

#include "network/DownloadNaming.h"
#include "network/DownloadQueue.h"
#include "platform/ControlCharacters.h"
#include "platform/HttpsUrl.h"
#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace network {

namespace {

// Longer URLs are refused before any parsing or connecting.
constexpr std::size_t maxUrlLength = 8192;

}  // namespace

// The queue is given the member, because the parameter of the same name has already been moved
// from.
DownloadManager::DownloadManager(Settings settings)
    : settings(std::move(settings)), queue(std::make_shared<DownloadQueue>(this->settings)) {
    // Read on a thread of its own: the frame thread never waits on the disk.
    queue->startLoading();
}

void DownloadManager::waitUntilLoaded() { queue->finishLoading(); }

// cancelAll joins the download threads, so none outlives the manager.
DownloadManager::~DownloadManager() { cancelAll(); }

// True only when a download was launched. False has two meanings: the key is already queued,
// running or paused and nothing changed, or a new row was added that has failed at once and
// carries the reason.
bool DownloadManager::start(const std::string& key, const std::string& url, const std::string& serverName,
                            std::optional<std::int64_t> expectedSize) {
    std::shared_ptr<DownloadTransfer> download;
    bool launched = false;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        std::shared_ptr<DownloadTransfer> previous;
        for (const auto& existing : queue->downloads) {
            if (existing->key == key) {
                previous = existing;
            }
        }
        if (previous) {
            const DownloadState state = previous->state();
            if (isQueuedOrRunning(state) || state == DownloadState::Paused) {
                return false;
            }
            // The old download is over but its thread may not have been joined. Destroying a
            // joinable std::thread ends the program, so it is handed on before the row goes.
            if (previous->thread.joinable()) {
                queue->retired.push_back(std::move(previous->thread));
            }
            std::error_code error;
            // The new download starts from nothing, so bytes kept by a failed one are deleted with
            // its row.
            if (!previous->temporaryPath.empty()) {
                std::filesystem::remove(previous->temporaryPath, error);
            }
            std::erase(queue->downloads, previous);
        }
        download = std::make_shared<DownloadTransfer>();
        download->key = key;
        download->url = url;
        download->expectedSize = expectedSize;
        // -1 stands for a size the caller did not know.
        download->status.total = expectedSize.value_or(-1);
        // The row shows the newest download of its key.
        queue->downloads.push_back(download);
        // From here a refusal does not return early: it becomes the text of a failed row, so the
        // user sees why nothing was downloaded.
        std::string failure;
        if (queue->shuttingDown) {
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
            // The folder is made before nameMaxOf is called on it. An error is not reported here.
            std::error_code error;
            std::filesystem::create_directories(settings.directory, error);
            download->fileName =
                DownloadNaming::safeFileName(source, DownloadNaming::nameMaxOf(settings.directory));
            download->status.fileName = download->fileName;
            // An empty name marks a refused download. It stays empty after a refused URL as well,
            // and retry skips rows without a name, so neither can be launched that way.
            if (download->fileName.empty()) {
                // The name comes from the server, so its control characters are escaped before it
                // reaches the log.
                logWarn("DownloadManager::start: Refused file name \"%s\"",
                        platform::escapedForLog(serverName).c_str());
                failure = "Refused file name";
            }
        }
        if (!failure.empty()) {
            download->setState(DownloadState::Failed, failure);
        } else {
            launched = queue->launch(download);
        }
    }
    // Joining can wait, and with the mutex held it would block every other call on the list.
    queue->joinRetired();
    queue->save();
    return launched;
}

// The row is found under the queue's mutex and read under its own. The shared pointer keeps it
// alive in between, even if clearFinished removes it. For an unknown key `out` is left as it was.
bool DownloadManager::status(const std::string& key, DownloadStatus* out) const {
    std::shared_ptr<DownloadTransfer> download;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        for (const auto& candidate : queue->downloads) {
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
    std::vector<std::shared_ptr<DownloadTransfer>> all;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // New rows are appended, so the reversed copy lists the newest first. Each status is then
        // copied under its own lock: an entry is consistent in itself, but the list is not one
        // moment in time.
        all.assign(queue->downloads.rbegin(), queue->downloads.rend());
    }
    std::vector<DownloadEntry> entries;
    entries.reserve(all.size());
    for (const auto& download : all) {
        std::lock_guard<std::mutex> lock(download->statusMutex);
        entries.push_back({download->key, download->status});
    }
    return entries;
}

// Only asks for the pause; the state is not changed here, so a status read right afterwards may
// still say running. A key that is not queued or running is ignored.
void DownloadManager::pause(const std::string& key) {
    std::shared_ptr<DownloadTransfer> target;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        for (const auto& candidate : queue->downloads) {
            if (candidate->key == key && isQueuedOrRunning(candidate->state())) {
                target = candidate;
            }
        }
    }
    if (target) {
        // The flag is set before the wake-up and the cut, so that a thread stirred by either
        // already finds the reason.
        target->pauseRequested = true;
        queue->queueChanged.notify_all();
        target->cutConnection();
    }
}

// Launches a paused download, or a failed one marked resumable. A cancelled one is left to retry.
bool DownloadManager::resume(const std::string& key) {
    bool launched = false;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->shuttingDown) {
            return false;
        }
        for (const auto& candidate : queue->downloads) {
            if (candidate->key != key) {
                continue;
            }
            const DownloadState state = candidate->state();
            bool resumable = false;
            {
                // Held just for this read and released before launch is called.
                std::lock_guard<std::mutex> statusLock(candidate->statusMutex);
                resumable = candidate->status.resumable;
            }
            if (state == DownloadState::Paused || (state == DownloadState::Failed && resumable)) {
                launched = queue->launch(candidate);
            }
        }
    }
    queue->joinRetired();
    if (launched) {
        queue->save();
    }
    return launched;
}

// Unlike resume it does not ask whether the download is resumable, and it takes cancelled ones
// too.
bool DownloadManager::retry(const std::string& key) {
    bool launched = false;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->shuttingDown) {
            return false;
        }
        for (const auto& candidate : queue->downloads) {
            const DownloadState state = candidate->state();
            if (candidate->key == key && !candidate->fileName.empty() &&
                (state == DownloadState::Failed || state == DownloadState::Cancelled)) {
                launched = queue->launch(candidate);
            }
        }
    }
    queue->joinRetired();
    if (launched) {
        queue->save();
    }
    return launched;
}

// Launches a failed download again with the fallback folder, when its own folder was refused. It
// does nothing if no fallback is set.
bool DownloadManager::retryInFallback(const std::string& key) {
    bool launched = false;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->shuttingDown || settings.fallbackDirectory.empty()) {
            return false;
        }
        for (const auto& candidate : queue->downloads) {
            if (candidate->key != key || candidate->state() != DownloadState::Failed) {
                continue;
            }
            {
                std::lock_guard<std::mutex> statusLock(candidate->statusMutex);
                // A download moves to the fallback once: a second failure there finds inFallback
                // set and is skipped. If both folders are the same, the new try would meet the
                // same refusal.
                if (!candidate->status.folderRefused || candidate->status.inFallback ||
                    settings.fallbackDirectory == settings.directory) {
                    continue;
                }
                // Set under the same lock as the test and before the launch, so the launched
                // download already carries it.
                candidate->status.inFallback = true;
            }
            std::error_code error;
            std::filesystem::create_directories(settings.fallbackDirectory, error);
            logInfo("DownloadManager::retryInFallback: Saving %s in %s", candidate->fileName.c_str(),
                    settings.fallbackDirectory.string().c_str());
            launched = queue->launch(candidate);
        }
    }
    queue->joinRetired();
    if (launched) {
        queue->save();
    }
    return launched;
}

// Running and idle downloads end differently: a queued or running one is flagged and stops by
// itself, a paused or failed one with kept bytes is finished off here. A failed one without a
// temporary file keeps its state and message.
void DownloadManager::cancel(const std::string& key) {
    std::vector<std::shared_ptr<DownloadTransfer>> matching;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        for (const auto& candidate : queue->downloads) {
            if (candidate->key != key) {
                continue;
            }
            const DownloadState state = candidate->state();
            if (isQueuedOrRunning(state)) {
                matching.push_back(candidate);
            } else if (state == DownloadState::Paused ||
                       (state == DownloadState::Failed && !candidate->temporaryPath.empty())) {
                // Nothing runs: drop the kept bytes here.
                std::error_code error;
                // Removed while the path is still known; clearing it afterwards tells
                // clearFinished and a later cancel that nothing is kept.
                std::filesystem::remove(candidate->temporaryPath, error);
                std::lock_guard<std::mutex> statusLock(candidate->statusMutex);
                candidate->temporaryPath.clear();
                candidate->status.resumable = false;
                // A failure the user cancels is over too: its old reason
                // no longer describes it.
                candidate->status.state = DownloadState::Cancelled;
                candidate->status.message = "Download cancelled";
            }
        }
    }
    for (const auto& download : matching) {
        // As in pause, the flag comes before the wake-up and the cut. This runs outside the
        // queue's mutex, on the pointers collected above.
        download->cancelRequested = true;
        queue->queueChanged.notify_all();
        download->cutConnection();
    }
    queue->save();
}

// A failed download that still has a temporary file stays in the list, as does a paused one:
// removing the row would leave its bytes behind with nothing pointing to them.
void DownloadManager::clearFinished() {
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        std::erase_if(queue->downloads, [this](const std::shared_ptr<DownloadTransfer>& download) {
            bool finished = false;
            {
                std::lock_guard<std::mutex> statusLock(download->statusMutex);
                const DownloadState state = download->status.state;
                finished = state == DownloadState::Done || state == DownloadState::Cancelled ||
                           (state == DownloadState::Failed && download->temporaryPath.empty());
            }
            // The thread must leave the row before erase_if destroys it, for the same reason as in
            // start.
            if (finished && download->thread.joinable()) {
                queue->retired.push_back(std::move(download->thread));
            }
            return finished;
        });
    }
    queue->joinRetired();
    queue->save();
}

// Returns only when the download threads have ended, so it can take a while. A second call, such
// as the destructor's after an explicit one, finds no threads left to join.
void DownloadManager::cancelAll() {
    // The rows of the last run belong in the list this one leaves.
    queue->finishLoading();
    std::vector<std::shared_ptr<DownloadTransfer>> all;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // Set in the same locked section that copies the list. start, resume and the retries test
        // it under this mutex, so a download is either in the copy or is not launched.
        queue->shuttingDown = true;
        all = queue->downloads;
    }
    // With a state file they stop as by a pause, so the next run shows them
    // paused and resumes them; without one nobody could, so they are
    // cancelled.
    for (const auto& download : all) {
        (settings.stateFile.empty() ? download->cancelRequested : download->pauseRequested) = true;
    }
    // Woken once, after every flag is set, so no waiting download wakes to find its own request
    // still missing.
    queue->queueChanged.notify_all();
    for (const auto& download : all) {
        download->cutConnection();
    }
    // No thread starts any more: take them all and join them unlocked.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        threads.swap(queue->retired);
        for (const auto& download : queue->downloads) {
            if (download->thread.joinable()) {
                threads.push_back(std::move(download->thread));
            }
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Saved after the joins, when no download thread can change a state any more, so the file
    // holds the final ones.
    queue->save();
}

// Counts running downloads that are not stalled. With one queued, one running but stalled and one
// running normally, this gives 1 and runningCount gives 3.
int DownloadManager::movingCount() const {
    // Read once, so all rows are judged against the same moment.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(queue->mutex);
    int moving = 0;
    for (const auto& download : queue->downloads) {
        std::lock_guard<std::mutex> statusLock(download->statusMutex);
        moving +=
            download->status.state == DownloadState::Running && !isStalled(download->status, now) ? 1 : 0;
    }
    return moving;
}

int DownloadManager::runningCount() const {
    std::lock_guard<std::mutex> lock(queue->mutex);
    int running = 0;
    for (const auto& download : queue->downloads) {
        running += isQueuedOrRunning(download->state()) ? 1 : 0;
    }
    return running;
}

}  // namespace network
