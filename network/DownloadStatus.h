// What a build file download is doing, as the downloads manager reports it
// to the pages and the downloads panel: plain values, copied out under the
// row's lock, so any thread may hold them.
#pragma once

#include <chrono>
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
    // While running: when the answer or the last bytes came (or the try
    // began, before either).
    std::chrono::steady_clock::time_point lastDataAt{};
    // Failed because the file could not be created in its folder: the
    // fallback folder can be offered.
    bool folderRefused = false;
    // Saved into the fallback folder, at the user's word.
    bool inFallback = false;
};

// A running transfer that has had no bytes for this long is shown as stalled
// rather than with its last speed.
inline constexpr std::chrono::seconds stallShownAfter{3};

inline bool isStalled(const DownloadStatus& status, std::chrono::steady_clock::time_point now) {
    return status.state == DownloadState::Running &&
           status.lastDataAt != std::chrono::steady_clock::time_point{} &&
           now - status.lastDataAt >= stallShownAfter;
}

struct DownloadEntry {
    std::string key;
    DownloadStatus status;
};

}  // namespace network
