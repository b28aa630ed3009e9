// What a build file download is doing, as the downloads manager reports it
// to the pages and the downloads panel: plain values, copied out under the
// row's lock, so any thread may hold them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace network {

enum class DownloadState { Queued, Running, Paused, Done, Failed, Cancelled };

// Queued or running: a thread is on it.
inline bool isQueuedOrRunning(DownloadState state) {
    return state == DownloadState::Queued || state == DownloadState::Running;
}

struct DownloadStatus {
    DownloadState state = DownloadState::Queued;
    std::int64_t received = 0;   // bytes written so far
    std::int64_t total = -1;     // expected bytes, -1 when unknown
    std::string message;         // the reason of a failure
    std::filesystem::path path;  // where the finished file is
    std::string fileName;        // the name the file is saved under
    double bytesPerSecond = 0;   // while running, over about the last second
    bool resumable = false;      // Paused or Failed with the bytes so far kept
};

struct DownloadEntry {
    std::string key;
    DownloadStatus status;
};

}  // namespace network
