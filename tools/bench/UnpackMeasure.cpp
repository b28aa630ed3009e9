// Unpacking throughput and the frame thread's longest frame while a worker
// unpacks, for tools/measure-unpack.sh.
//
//   orbalune-unpack-measure ARCHIVE DESTINATION
//
// Unpacks ARCHIVE into DESTINATION (an empty folder) with the client's
// extractor on a worker thread, which posts its progress to a main-thread
// queue as the library does; the main thread meanwhile runs a frame loop at
// 60 Hz that drains the queue and formats the progress line the page draws.
// Prints the unpacking time and, for the frame loop, the longest frame (the
// time from a frame's due time to the end of its work) and the frame count.
#include "library/ArchiveExtractor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    library::ExtractLimits limits;
    limits.maxUnpackedBytes = std::uint64_t{1} << 40;
    limits.reserveBytes = 0;

    std::mutex postedMutex;
    std::vector<std::function<void()>> posted;  // guarded by postedMutex
    library::ExtractProgress shown;
    std::atomic<bool> done{false};
    library::ExtractResult result;

    const Clock::time_point start = Clock::now();
    Clock::time_point finished;
    std::thread worker([&] {
        result =
            library::extractArchive(argv[1], argv[2], limits, [&](const library::ExtractProgress& progress) {
                std::lock_guard<std::mutex> lock(postedMutex);
                posted.push_back([&shown, progress] { shown = progress; });
            });
        finished = Clock::now();
        done = true;
    });

    const auto interval = std::chrono::microseconds(16667);
    Clock::duration longest{};
    long frames = 0;
    char line[160];
    for (Clock::time_point due = Clock::now(); !done; due += interval) {
        std::this_thread::sleep_until(due);
        std::vector<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(postedMutex);
            work.swap(posted);
        }
        for (auto& item : work) {
            item();
        }
        std::snprintf(line, sizeof line, "Installing: unpacking, %llu files, %.1f MB",
                      static_cast<unsigned long long>(shown.files),
                      static_cast<double>(shown.bytes) / 1048576.0);
        longest = std::max(longest, Clock::now() - due);
        ++frames;
    }
    worker.join();
    if (!result.ok()) {
        std::fprintf(stderr, "unpacking failed: %s (%s)\n", library::extractErrorText(result.error),
                     result.detail.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(finished - start).count();
    std::printf("seconds %.3f\nbytes %llu\nfiles %llu\nframes %ld\nlongest_frame_ms %.2f\n", seconds,
                static_cast<unsigned long long>(result.progress.bytes),
                static_cast<unsigned long long>(result.progress.files), frames,
                std::chrono::duration<double, std::milli>(longest).count());
    return 0;
}
