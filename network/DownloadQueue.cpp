/*
 * Takes each row from queued to finished on a thread of its own. launch() appends the row to
 * `waiting` and starts run(), which sleeps on `queueChanged` until the row is in front and a slot
 * is free, or until a pause or cancel ends the wait. `waiting` and `running` decide who goes next,
 * so changes to them are made under `mutex` and followed by a notify. save() takes `mutex` itself
 * and must be called after releasing it.
 */
#include "network/DownloadQueue.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

namespace network {

DownloadQueue::DownloadQueue(const DownloadManager::Settings& settings)
    : settings(settings), stateFile(settings.stateFile, settings.directory, settings.fallbackDirectory) {}

void DownloadQueue::wake() const {
    if (settings.wake) {
        settings.wake();
    }
}

// The swap leaves `retired` empty under the lock, so two callers cannot join the same thread.
void DownloadQueue::joinRetired() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads.swap(retired);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void DownloadQueue::save() {
    if (!stateFile.enabled()) {
        return;
    }
    std::vector<std::shared_ptr<DownloadTransfer>> rows;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!loaded) {
            // Written now, the file would lose the rows not read yet.
            savePending = true;
            return;
        }
        // Copying the pointers lets the file be written without `mutex`, and keeps rows alive that
        // leave the list meanwhile.
        rows = downloads;
    }
    stateFile.save(rows);
}

void DownloadQueue::startLoading() {
    if (!stateFile.enabled()) {
        std::lock_guard<std::mutex> lock(mutex);
        loaded = true;
        return;
    }
    loader = std::thread([queue = shared_from_this()] {
        std::vector<std::shared_ptr<DownloadTransfer>> kept = queue->stateFile.load();
        bool saveNow = false;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            // With A and B in the file and B and C started meanwhile, the list becomes A, B, C
            // with the started B.
            std::erase_if(kept, [&](const std::shared_ptr<DownloadTransfer>& row) {
                return std::any_of(queue->downloads.begin(), queue->downloads.end(),
                                   [&](const auto& started) { return started->key == row->key; });
            });
            queue->downloads.insert(queue->downloads.begin(), kept.begin(), kept.end());
            queue->loaded = true;
            // Read under the lock that sets `loaded`: an earlier save() has left its flag, a later
            // one writes by itself.
            saveNow = queue->savePending;
        }
        queue->queueChanged.notify_all();
        if (saveNow) {
            queue->save();
        }
    });
}

// Not with `mutex` held: the loader needs it to finish. A second call returns at once.
void DownloadQueue::finishLoading() {
    if (loader.joinable()) {
        loader.join();
    }
}

bool DownloadQueue::launch(const std::shared_ptr<DownloadTransfer>& download) {
    // Assigning over a joinable std::thread would end the program.
    if (download->thread.joinable()) {
        retired.push_back(std::move(download->thread));
    }
    // Left set, an old pause or cancel would end the new wait at once.
    download->cancelRequested = false;
    download->pauseRequested = false;
    download->setState(DownloadState::Queued);
    {
        std::lock_guard<std::mutex> statusLock(download->statusMutex);
        download->status.folderRefused = false;
    }
    waiting.push_back(download.get());
    try {
        download->thread = std::thread(&DownloadQueue::run, download, shared_from_this());
    } catch (const std::exception& e) {
        // A row left here without a thread would block those behind it once it reached the front.
        std::erase(waiting, download.get());
        download->setState(DownloadState::Failed, std::string("Cannot start download: ") + e.what());
        return false;
    }
    return true;
}

void DownloadQueue::run(std::shared_ptr<DownloadTransfer> download, std::shared_ptr<DownloadQueue> queue) {
    const DownloadManager::Settings& settings = queue->settings;
    // Waits for a free slot, in order.
    {
        std::unique_lock<std::mutex> lock(queue->mutex);
        // With three slots taken and D, E waiting, a finished transfer wakes both; only D, in
        // front, proceeds.
        queue->queueChanged.wait(lock, [&] {
            return download->cancelRequested || download->pauseRequested ||
                   (queue->running < settings.maxRunning && !queue->waiting.empty() &&
                    queue->waiting.front() == download.get());
        });
        // Erased by value, since a paused or cancelled row may leave from the middle.
        std::erase(queue->waiting, download.get());
        if (download->cancelRequested || download->pauseRequested) {
            lock.unlock();
            queue->queueChanged.notify_all();
            std::error_code error;
            // Cancel wins when both are requested; a pause leaves the temporary file alone.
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
            queue->save();
            queue->wake();
            return;
        }
        // Counted under the same lock as the check, so two rows cannot take one slot.
        ++queue->running;
    }
    download->setState(DownloadState::Running);
    // The next row is now in front and may start too if a slot remains.
    queue->queueChanged.notify_all();
    queue->wake();

    std::filesystem::path folder;
    {
        std::lock_guard<std::mutex> statusLock(download->statusMutex);
        folder = download->status.inFallback ? settings.fallbackDirectory : settings.directory;
    }
    // The list names a temporary file as soon as it exists, so that the
    // next run knows the file for its own even after a crash.
    download->transfer(
        folder, settings.transfer, settings.maxUnannouncedBytes, [&queue] { queue->save(); },
        [&queue] { queue->wake(); });
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        --queue->running;
    }
    queue->queueChanged.notify_all();
    queue->save();
    queue->wake();
}

}  // namespace network
