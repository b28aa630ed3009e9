// The catalogue answers kept on disk: one file per answer under the folder
// "catalogue" of the cache directory, with the time it was fetched and the
// service's validators, written beside its final name and renamed over it,
// the least recently used going first once the folder passes its budget.
// Owned by the application and shared with the HTTP worker; find, keep and
// confirm run on the worker's thread, the start-up read of the first page on
// a thread of its own. Nothing here runs on the frame thread but
// `preloaded`, which never waits.
#pragma once

#include "network/SavedAnswers.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace cache {

class CatalogueCache final : public network::SavedAnswers {
public:
    // The whole folder stays below the budget; one answer above
    // maxEntryBytes is not kept (nor read back).
    static constexpr std::uintmax_t defaultBudgetBytes = 32ull * 1024 * 1024;
    static constexpr std::uintmax_t maxEntryBytes = 4ull * 1024 * 1024;

    explicit CatalogueCache(const std::filesystem::path& cacheDirectory,
                            std::uintmax_t budgetBytes = defaultBudgetBytes);
    // Joins the start-up read.
    ~CatalogueCache() override;

    CatalogueCache(const CatalogueCache&) = delete;
    CatalogueCache& operator=(const CatalogueCache&) = delete;

    std::optional<network::SavedAnswer> find(const std::string& key) override;
    void keep(const std::string& key, const network::SavedAnswer& answer) override;
    void confirm(const std::string& key, std::int64_t fetchedAt) override;

    // Starts reading the answer kept under `key` on a thread of its own, so
    // that the first frame can show it without waiting for the disk; `then`
    // (when given) runs on that thread with what was found, before
    // preloadFinished() turns true. Once, before anything else uses the
    // cache; main thread.
    void preload(const std::string& key,
                 std::function<void(const std::optional<network::SavedAnswer>&)> then = {});
    // The preloaded answer, once the read has finished and found one; nothing
    // while it runs. Never waits; any thread.
    std::optional<network::SavedAnswer> preloaded() const;
    // Whether the start-up read has finished (also when it found nothing).
    bool preloadFinished() const { return preloadDone.load(std::memory_order_acquire); }

    const std::filesystem::path& folder() const { return directory; }
    // The bytes of all kept answers (the index's count).
    std::uintmax_t bytesKept();

private:
    struct Entry {
        std::uintmax_t size = 0;
        std::uint64_t lastUse = 0;
    };

    void indexLocked();
    void evictLocked(const std::string& spare);
    void forgetLocked(const std::string& fileName);

    // Configuration
    const std::filesystem::path directory;
    const std::uintmax_t budget;

    // The files and their use, guarded by indexMutex (read from the folder
    // at the first use)
    std::mutex indexMutex;
    bool indexed = false;
    std::unordered_map<std::string, Entry> entries;  // by file name
    std::uintmax_t totalBytes = 0;
    std::uint64_t useCounter = 0;

    // The start-up read: written by its thread before `preloadDone` is set,
    // read only after
    std::thread preloadThread;
    std::optional<network::SavedAnswer> preloadedAnswer;
    std::atomic<bool> preloadDone{false};
};

}  // namespace cache
