/*
 * Keeps answers as JSON files and tracks their sizes and order of use in an in-memory index. The
 * index is filled from the folder by the first find, keep or bytesKept, and from then on decides
 * what counts as present and what is evicted. Functions ending in "Locked" expect the caller to
 * hold indexMutex. The start-up read goes around the index and the mutex: it opens its one file
 * directly and hands the result over through an atomic flag.
 */
#include "cache/CatalogueCache.h"

#include "cache/CachePaths.h"
#include "platform/Platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace cache {

namespace {

constexpr const char* kFolderName = "catalogue";
// indexLocked compares the last 5 characters of a name with this text, so a change of its length
// must be made there too.
constexpr const char* kExtension = ".json";

// Hashing the key gives a name of fixed length, 64 digits plus ".json", whatever characters the
// key contains.
std::string fileNameFor(const std::string& key) { return cacheKeyFor(key) + kExtension; }

// An answer's file: {"key", "fetched_at", "etag", "last_modified", "data"}.
// Nothing unless the file is one of ours for this key, within the bound.
std::optional<network::SavedAnswer> readEntry(const std::filesystem::path& path, const std::string& key) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (error || size > CatalogueCache::maxEntryBytes || !std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file that shrank after its size was taken gives fewer bytes and is refused rather than
    // parsed with trailing nulls.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        return std::nullopt;
    }
    // With exceptions turned off, broken JSON gives a discarded value; that is not an object, so
    // the next check covers both cases.
    nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto keyField = record.find("key");
    const auto fetched = record.find("fetched_at");
    const auto etag = record.find("etag");
    const auto modified = record.find("last_modified");
    const auto data = record.find("data");
    // The key inside the file must match the one asked for, not just the file name. The type
    // checks also ensure that the get calls below cannot throw for a wrong type.
    if (keyField == record.end() || !keyField->is_string() || *keyField != key || fetched == record.end() ||
        !fetched->is_number_integer() || etag == record.end() || !etag->is_string() ||
        modified == record.end() || !modified->is_string() || data == record.end() ||
        !(data->is_object() || data->is_array())) {
        return std::nullopt;
    }
    network::SavedAnswer answer;
    answer.fetchedAt = fetched->get<std::int64_t>();
    answer.validators = {etag->get<std::string>(), modified->get<std::string>()};
    answer.data = std::move(*data);
    return answer;
}

// dump throws on strings that are not valid UTF-8; keep calls this inside its try block, so such
// an answer is logged and not kept.
std::string serialise(const std::string& key, const network::SavedAnswer& answer) {
    return nlohmann::json{{"key", key},
                          {"fetched_at", answer.fetchedAt},
                          {"etag", answer.validators.etag},
                          {"last_modified", answer.validators.lastModified},
                          {"data", answer.data}}
        .dump();
}

// Readers see either the old file or the complete new one, because the text goes to a neighbouring
// ".tmp" file first. On failure the temporary file is removed where possible and the old file
// stays.
bool writeAtomically(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        // The inner scope closes the stream before the rename below.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

}  // namespace

CatalogueCache::CatalogueCache(const std::filesystem::path& cacheDirectory, std::uintmax_t budgetBytes)
    : directory(cacheDirectory / kFolderName), budget(budgetBytes) {}

CatalogueCache::~CatalogueCache() {
    // The thread uses this object's members, so it must end before they are destroyed.
    if (preloadThread.joinable()) {
        preloadThread.join();
    }
}

void CatalogueCache::preload(const std::string& key,
                             std::function<void(const std::optional<network::SavedAnswer>&)> then) {
    const std::filesystem::path path = directory / fileNameFor(key);
    // The path and key are captured by value because preload returns while the thread still runs.
    // Assigning to a thread that has not been joined calls std::terminate, hence the single call
    // allowed.
    preloadThread = std::thread([this, path, key, then = std::move(then)] {
        // An exception leaving a thread function would end the program, so the read and the
        // callback each have their own guard.
        try {
            preloadedAnswer = readEntry(path, key);
        } catch (...) {
            // Nothing is shown before the answer then.
        }
        if (then) {
            try {
                then(preloadedAnswer);
            } catch (...) {
                // What follows the read is extra; the answer is shown all the same.
            }
        }
        // Set last and also after a failure. The release store pairs with the acquire loads, so
        // whoever sees true also sees the finished preloadedAnswer.
        preloadDone.store(true, std::memory_order_release);
    });
}

std::optional<network::SavedAnswer> CatalogueCache::preloaded() const {
    if (!preloadDone.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    return preloadedAnswer;
}

void CatalogueCache::indexLocked() {
    if (indexed) {
        return;
    }
    // Set before the scan, so a folder that cannot be read is not scanned again on every call.
    indexed = true;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    struct Found {
        std::string name;
        std::uintmax_t size;
        std::filesystem::file_time_type time;
    };
    std::vector<Found> found;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code entryError;
        if (!it->is_regular_file(entryError)) {
            continue;
        }
        // Leftover temporary files end in ".json.tmp" and are caught here, as is any other regular
        // file without the ".json" ending.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, kExtension) != 0) {
            std::filesystem::remove(it->path(), entryError);  // a write cut short by a crash
            continue;
        }
        const auto size = it->file_size(entryError);
        const auto time = it->last_write_time(entryError);
        if (!entryError) {
            found.push_back({name, size, time});
        }
    }
    // Last use across runs: the file's time, which a hit renews.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.time < b.time; });
    // Oldest first, so three files get the use numbers 1, 2 and 3, and later uses continue from 4.
    for (const Found& file : found) {
        entries[file.name] = Entry{file.size, ++useCounter};
        totalBytes += file.size;
    }
    // The folder may already be over the budget, for instance when this run was given a smaller
    // one.
    evictLocked("");
}

// Removes the file even when the index has no entry for it. The name must not be a reference to
// the entry's own key, which the erase destroys.
void CatalogueCache::forgetLocked(const std::string& fileName) {
    const auto it = entries.find(fileName);
    if (it != entries.end()) {
        totalBytes -= it->second.size;
        entries.erase(it);
    }
    std::error_code ignored;
    std::filesystem::remove(directory / fileName, ignored);
}

// Drops the least recently used entries until the total fits, passing over `spare`. With a budget
// of 10 and sizes 4, 5 and 3 in order of use, the total of 12 falls to 8 after the first is
// dropped. Each round searches the whole index.
void CatalogueCache::evictLocked(const std::string& spare) {
    while (totalBytes > budget && !entries.empty()) {
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->first != spare &&
                (oldest == entries.end() || it->second.lastUse < oldest->second.lastUse)) {
                oldest = it;
            }
        }
        // Only the spared entry is left, so nothing more can go.
        if (oldest == entries.end()) {
            return;
        }
        const std::string name = oldest->first;  // the entry goes with it
        forgetLocked(name);
    }
}

std::optional<network::SavedAnswer> CatalogueCache::find(const std::string& key) {
    try {
        std::lock_guard<std::mutex> lock(indexMutex);
        indexLocked();
        const std::string name = fileNameFor(key);
        const auto it = entries.find(name);
        // The index decides: a file that appeared in the folder after the scan is not found.
        if (it == entries.end()) {
            return std::nullopt;
        }
        std::optional<network::SavedAnswer> answer = readEntry(directory / name, key);
        if (!answer) {
            logWarn("CatalogueCache::find: Removing a kept answer that cannot be read (%s)", name.c_str());
            forgetLocked(name);
            return std::nullopt;
        }
        it->second.lastUse = ++useCounter;
        std::error_code ignored;
        // Carries the order of use into the next run, where indexLocked sorts by this time.
        std::filesystem::last_write_time(directory / name, std::filesystem::file_time_type::clock::now(),
                                         ignored);
        return answer;
    } catch (const std::exception& e) {
        // A failure here counts as a miss, so the caller can fetch the answer instead.
        logWarn("CatalogueCache::find: %s", e.what());
        return std::nullopt;
    }
}

void CatalogueCache::keep(const std::string& key, const network::SavedAnswer& answer) {
    try {
        const std::string text = serialise(key, answer);
        std::lock_guard<std::mutex> lock(indexMutex);
        indexLocked();
        const std::string name = fileNameFor(key);
        if (text.size() > maxEntryBytes || text.size() > budget) {
            forgetLocked(name);  // an older, smaller answer would be wrong now
            return;
        }
        if (!writeAtomically(directory / name, text)) {
            logWarn("CatalogueCache::keep: Could not write %s", name.c_str());
            // The old file and its index entry both remain, so the two still agree.
            return;
        }
        // A new entry starts with size 0, so the same steps serve a new and a replaced answer:
        // replacing 300 bytes by 200 in a total of 1000 gives 700, then 900.
        Entry& entry = entries[name];
        totalBytes -= entry.size;
        entry.size = text.size();
        entry.lastUse = ++useCounter;
        totalBytes += entry.size;
        // The answer just written is spared; it fits the budget alone, as checked above.
        evictLocked(name);
    } catch (const std::exception& e) {
        logWarn("CatalogueCache::keep: %s", e.what());
    }
}

// Rewrites the whole file with the new time and unchanged data and validators. find and keep each
// lock indexMutex, which is not recursive, so it must not be held here.
void CatalogueCache::confirm(const std::string& key, std::int64_t fetchedAt) {
    std::optional<network::SavedAnswer> answer = find(key);
    if (!answer) {
        return;
    }
    answer->fetchedAt = fetchedAt;
    keep(key, *answer);
}

// Can be slow the first time, as it may have to scan the folder.
std::uintmax_t CatalogueCache::bytesKept() {
    std::lock_guard<std::mutex> lock(indexMutex);
    indexLocked();
    return totalBytes;
}

}  // namespace cache
