// One row of the downloads list and its transfer: what was asked for, the
// status the panel shows, the bytes kept of an unfinished try with the
// validators of the answer they came from, and one try of the HTTPS transfer
// (a range request from the kept bytes, checked against the answer's
// Content-Range). Owned through shared pointers by the downloads queue and
// the row's own thread; the status is read by any thread under statusMutex,
// the transfer runs on the row's thread.
#pragma once

#include "network/CancellationScope.h"
#include "network/DownloadStatus.h"
#include "network/HttpsTransfer.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace network {

struct DownloadTransfer {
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

    // Started and joined under the queue's mutex.
    std::thread thread;

    void setState(DownloadState state, std::string message = {});
    DownloadState state() const;
    // Cuts the socket of the transfer in flight, if any. Any thread.
    void cutConnection();

    // One try of the transfer into `directory`, from the bytes kept so far;
    // sets and returns its end state. A body of unannounced size is cut at
    // `maxUnannouncedBytes`. `created` is called once a new temporary file
    // exists, before any byte goes into it; `resumed` when bytes come after
    // the transfer was quiet for stallShownAfter. The row's thread.
    DownloadState transfer(const std::filesystem::path& directory, const TransferSettings& settings,
                           std::int64_t maxUnannouncedBytes, const std::function<void()>& created = {},
                           const std::function<void()>& resumed = {});
};

}  // namespace network
