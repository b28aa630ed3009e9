// The image cache: turns image URLs into OpenGL textures for the GUI. Images
// are downloaded once into files under <cache directory>/images, decoded on
// the loader's threads and uploaded on the main thread within each frame's
// upload time, a large image as bands of rows (see ImageTiles) over several
// frames, drawn once complete; the decoded pixels are freed as soon as the
// textures hold them. Textures are kept within a memory
// budget, the largest evicted first. One instance, created by the
// application and shared with the pages and the header. Main thread only (it
// makes OpenGL calls) but for prefetch; its loader thread never touches the
// entries.
#pragma once

#include "cache/ImageLoader.h"
#include "cache/ImagePreload.h"
#include "cache/ImageTiles.h"
#include "cache/TextureUpload.h"

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

    // Queues `url` now, as a first getTexture would, without a frame to wait
    // for: what an answer names starts loading while the frame that shows it
    // is still to come. Nothing when the URL is known already. Any thread
    // (no OpenGL); the cache must outlive the call.
    void prefetch(const std::string& url);

    // Uploads finished images for at most a few milliseconds per frame, a
    // large one band of rows at a time over several frames (at least one band a
    // frame; the rest wait for the next), then evicts above 80 % of the
    // budget. Cheap when there is nothing to do; may be called several times
    // a frame, the calls of one frame sharing its upload time.
    void update();
    // Called on the loader thread (or the preload's) whenever an image is
    // ready for update().
    void setWakeCallback(std::function<void()> callback);
    // Finished images waiting for an upload or part way through one: while
    // not 0, the next frame has work.
    std::size_t uploadsWaiting() const {
        return loader->resultCount() + (inProgress ? 1 : 0) + (preload ? preload->finishedCount() : 0);
    }

    // Takes the images of the page shown first from `preload` rather than
    // queueing them: an image it holds is Loading until update() takes its
    // result, which is uploaded whole within the frame (up to a time bound
    // of its own, so that the first frame that asks for them has them), a
    // miss being queued then as usual. Main thread, before the first
    // getTexture.
    void usePreload(std::shared_ptr<ImagePreload> preload);

    // The shared 1 x 1 opaque white texture, made on first use (a failure is
    // not retried and gives 0).
    ImTextureID getPlaceholderTexture();

    // What the cache holds for a URL, for diagnostics and tests.
    enum class EntryState { Absent, Loading, Ready, Failed };
    EntryState stateOf(const std::string& url) const;
    // The ready image's size in pixels, so views can keep its aspect ratio;
    // false while there is none (never asked for, loading, failed, evicted).
    // Queues nothing. `opaque`, when given, says whether every pixel is;
    // `tiles`, when given, receives its bands (as imageTiles).
    bool imageSize(const std::string& url, int* width, int* height, bool* opaque = nullptr,
                   ImageTiles* tiles = nullptr) const;
    // The bands of the ready image (one for most images, see ImageTiles);
    // false, and none, while it is not ready. Queues nothing.
    bool imageTiles(const std::string& url, ImageTiles* tiles) const;
    // Bytes charged for the textures held now, one part way through its
    // upload included (charged whole from its first band).
    std::uint64_t textureMemoryBytes() const;
    std::uint64_t maxMemory() const { return maxMemoryBytes; }
    // Waits up to `timeout` for the loader to finish an image that update()
    // has not taken yet; true when there is one, or at once while an upload
    // is part way. For tests and tools.
    bool waitForLoader(std::chrono::milliseconds timeout) {
        return inProgress || loader->waitForResult(timeout);
    }

    // For tests only: the loader's download settings (ImageLoader::TestOptions),
    // and the upload time per frame (0: one whole image a frame).
    void setTestOptions(const ImageLoader::TestOptions& options) { loader->setTestOptions(options); }
    void setUploadBudget(std::chrono::microseconds budget) { uploadBudget = budget; }

private:
    struct CacheEntry {
        ImTextureID texture = 0;  // the first band's; 0 while there is none
        std::vector<ImageTile> tiles;
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool opaque = false;
        std::uint64_t memoryBytes = 0;  // charged while `texture` is set
        std::chrono::steady_clock::time_point lastAccess{};
        bool loading = false;  // a job is queued or running
        bool failed = false;   // never retried during the run
        std::filesystem::path filePath;
    };

    // An image whose bands are being made, band by band (main thread).
    struct Upload {
        std::string url;
        std::vector<std::uint8_t> pixels;  // freed when the last band is up
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool opaque = false;
        std::int32_t rowsDone = 0;
        std::int32_t tileRows = 0;  // rows a band holds (the last may hold fewer)
        std::vector<ImageTile> tiles;
        std::uint64_t memoryBytes = 0;  // the whole image's, charged from the start
    };

    void processCompletedJobs();
    // Uploads what the preload has finished, within its own time per frame.
    void takePreloaded();
    // Marks the entry loading and has its image loaded: by the preload when
    // it holds the URL, else by the loader. entriesMutex held.
    void queueLocked(const std::string& url, CacheEntry& entry);
    // Takes a finished result: an Upload in inProgress, or the entry marked
    // failed. False when nothing was begun.
    bool beginUpload(ImageResult& result);
    // Makes and fills the next band of inProgress (every band left when
    // allBands); hands the bands to the entry when complete and frees the
    // pixels.
    void continueUpload(bool allBands);
    void finishUpload(bool ok);
    void evictIfNeeded();
    static void copyTiles(const CacheEntry& entry, ImageTiles* tiles);

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::filesystem::path cacheDirectory;
    std::uint64_t maxMemoryBytes;

    std::unique_ptr<ImageLoader> loader;
    // The first page's images, decoded before the window was up (main
    // thread; its own calls lock it).
    std::shared_ptr<ImagePreload> preload;

    // Entries by URL (exact bytes), guarded by entriesMutex. Taken before the
    // loader's job lock, never while holding its result lock.
    mutable std::mutex entriesMutex;
    std::unordered_map<std::string, CacheEntry> entries;

    // Upload time spent in the current GUI frame, and its limit (main thread).
    std::chrono::steady_clock::duration uploadBudget;
    int uploadFrame = -1;
    std::chrono::steady_clock::duration uploadTimeThisFrame{};
    // The upload under way (main thread).
    std::optional<Upload> inProgress;

    // The placeholder (main thread).
    ImTextureID placeholderTexture = 0;
    bool placeholderCreated = false;
};

}  // namespace cache
