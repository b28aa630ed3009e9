// The downloads list kept across runs: a JSON file with each row's request,
// status and the temporary file of its kept bytes. Reading it brings back
// unfinished transfers as paused and removes the temporary files its rows
// named that no kept row refers to any more; files it never named are never
// touched, and a file it cannot read removes nothing. Owned by the
// downloads queue; save() from any thread (writers are serialised), load()
// once at start, off the frame thread.
#pragma once

#include "network/DownloadTransfer.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace network {

class DownloadStateFile {
public:
    // `file` empty keeps nothing; `directory` is where the downloads and
    // their temporary files are, and `fallback` where the rows the user sent
    // there keep theirs.
    DownloadStateFile(std::filesystem::path file, std::filesystem::path directory,
                      std::filesystem::path fallback = {});

    bool enabled() const { return !file.empty(); }
    // Writes the rows (oldest first; only the newest are kept) through a
    // temporary file renamed over the old one. A failure is logged.
    void save(const std::vector<std::shared_ptr<DownloadTransfer>>& rows);
    // The rows kept by the last run, oldest first, one per key (its newest),
    // at most maxKeptRows (the newest); a missing, oversized or damaged file
    // gives none, a damaged row is dropped. Linear in the file's size.
    std::vector<std::shared_ptr<DownloadTransfer>> load();

    // Rows kept in the state file; the oldest finished ones go first.
    static constexpr std::size_t maxKeptRows = 500;

private:
    const std::filesystem::path file;
    const std::filesystem::path directory;
    const std::filesystem::path fallback;
    // Serialises writers of the file.
    std::mutex saveMutex;
};

}  // namespace network
