// The image cache: turns image URLs into OpenGL textures for the GUI. Images
// are downloaded once into files under <cache directory>/images, decoded on
// the loader thread and uploaded on the main thread; textures are kept within
// a memory budget, the largest evicted first. One instance, created by the
// application and shared with the pages and the header. Main thread only (it
// makes OpenGL calls); its loader thread never touches the entries.
#pragma once

#include "cache/ImageLoader.h"

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace network {
class HttpClient;
}

namespace cache {

class ImageCache {
public:
    // Starts the loader thread. The budget is maxMemoryMB << 20 bytes.
    ImageCache(std::shared_ptr<network::HttpClient> httpClient, std::filesystem::path cacheDirectory,
               std::uint64_t maxMemoryMB);
    // Deletes every texture and the placeholder, then stops the loader; queued
    // results are dropped. The OpenGL context must still be current.
    ~ImageCache();

    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // The texture to draw for `url`, asked for every frame: the image once it
    // is ready, the placeholder while it loads or after it failed, 0 only when
    // the placeholder could not be made. The first call queues the image.
    ImTextureID getTexture(const std::string& url);

    // Uploads every finished image, then evicts above 80 % of the budget.
    // Cheap when there is nothing to do; may be called several times a frame.
    void update();

    // The shared 1 x 1 opaque white texture, made on first use (a failure is
    // not retried and gives 0).
    ImTextureID getPlaceholderTexture();

    // What the cache holds for a URL, for diagnostics and tests.
    enum class EntryState { Absent, Loading, Ready, Failed };
    EntryState stateOf(const std::string& url) const;
    // Bytes charged for the textures held now.
    std::uint64_t textureMemoryBytes() const;
    std::uint64_t maxMemory() const { return maxMemoryBytes; }
    // Waits up to `timeout` for the loader to finish an image that update()
    // has not taken yet; true when there is one. For tests and tools.
    bool waitForLoader(std::chrono::milliseconds timeout) { return loader->waitForResult(timeout); }

    // Called on the loader thread whenever an image is ready for update().
    void setWakeCallback(std::function<void()> callback) { loader->setWakeCallback(std::move(callback)); }

    // For tests only: the loader's download settings (ImageLoader::TestOptions).
    void setTestOptions(const ImageLoader::TestOptions& options) { loader->setTestOptions(options); }

private:
    struct CacheEntry {
        ImTextureID texture = 0;  // 0 while there is none
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::uint64_t memoryBytes = 0;  // charged while `texture` is set
        std::chrono::steady_clock::time_point lastAccess{};
        bool loading = false;  // a job is queued or running
        bool failed = false;   // never retried during the run
        std::filesystem::path filePath;
    };

    void processCompletedJobs();
    void evictIfNeeded();

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::filesystem::path cacheDirectory;
    std::uint64_t maxMemoryBytes;

    std::unique_ptr<ImageLoader> loader;

    // Entries by URL (exact bytes), guarded by entriesMutex. Taken before the
    // loader's job lock, never while holding its result lock.
    mutable std::mutex entriesMutex;
    std::unordered_map<std::string, CacheEntry> entries;

    // The placeholder (main thread).
    ImTextureID placeholderTexture = 0;
    bool placeholderCreated = false;
};

}  // namespace cache
