#include "cache/ImageCache.h"

#include "cache/CachePaths.h"
#include "cache/TextureUpload.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace cache {

namespace {

// Eviction starts once the textures are charged more than this share of the budget.
constexpr double kEvictionThreshold = 0.8;

// Texture uploads stop for the frame once they took this long; what is left
// (the rest of a large image's bands, the images behind it) waits for the
// next frame. At least one band is uploaded per frame.
constexpr std::chrono::microseconds kUploadBudgetPerFrame{4000};
// Preloaded images go up whole, apart from the budget above, until they took
// this long in a frame (at least one a frame): a page of thumbnails fits.
constexpr std::chrono::microseconds kPreloadUploadPerFrame{16000};
// A band is never shorter.
constexpr int kMinBandRows = 8;
// Images larger than this are held as bands of about kBandBytes, each its own
// texture: the renderer's allocation of a texture's storage (about 1 ms a
// megabyte in software GL, 9-20 ms for a 2048 x 1152 image) happens in the
// step that fills it, one band at a time, rather than all in one frame.
constexpr std::uint64_t kWholeTextureBytes = 2u << 20;
constexpr std::uint64_t kBandBytes = 512u << 10;

int bandRowsFor(int width, int height) {
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * 4;
    if (rowBytes * static_cast<std::uint64_t>(height) <= kWholeTextureBytes) {
        return height;
    }
    const int byBytes = static_cast<int>(std::max<std::uint64_t>(1, kBandBytes / rowBytes));
    const int byCount = (height + ImageTiles::kMax - 1) / ImageTiles::kMax;
    return std::min(height, std::max({byBytes, byCount, kMinBandRows}));
}

void deleteTiles(std::vector<ImageTile>& tiles) {
    for (const ImageTile& tile : tiles) {
        deleteTexture(tile.texture);
    }
    tiles.clear();
}

}  // namespace

ImageCache::ImageCache(std::shared_ptr<network::HttpClient> httpClient, std::filesystem::path cacheDirectory,
                       std::uint64_t maxMemoryMB)
    : httpClient(std::move(httpClient)),
      cacheDirectory(std::move(cacheDirectory)),
      maxMemoryBytes(maxMemoryMB << 20),
      loader(std::make_unique<ImageLoader>(this->httpClient, this->cacheDirectory)),
      uploadBudget(kUploadBudgetPerFrame) {
    loader->start();
}

ImageCache::~ImageCache() {
    {
        std::lock_guard<std::mutex> lock(entriesMutex);
        for (auto& [url, entry] : entries) {
            deleteTiles(entry.tiles);
        }
        entries.clear();
    }
    if (inProgress) {
        deleteTiles(inProgress->tiles);
        inProgress.reset();
    }
    if (placeholderCreated) {
        deleteTexture(placeholderTexture);
    }
    loader.reset();  // stops and joins; results still queued are dropped
}

ImTextureID ImageCache::getTexture(const std::string& url) {
    std::lock_guard<std::mutex> lock(entriesMutex);
    const auto now = std::chrono::steady_clock::now();
    auto found = entries.find(url);
    if (found != entries.end()) {
        CacheEntry& entry = found->second;
        entry.lastAccess = now;
        if (entry.loading || entry.failed) {
            return getPlaceholderTexture();
        }
        if (entry.texture != 0) {
            return entry.texture;
        }
    } else {
        found = entries.emplace(url, CacheEntry{}).first;
        found->second.lastAccess = now;
    }
    queueLocked(url, found->second);
    return getPlaceholderTexture();
}

void ImageCache::queueLocked(const std::string& url, CacheEntry& entry) {
    entry.loading = true;
    entry.filePath = cachePathFor(cacheDirectory, url);
    if (preload && preload->holds(url)) {
        return;  // update() takes it from the preload
    }
    const std::u8string path = entry.filePath.u8string();
    loader->submitJob(ImageJob{url, std::string(path.begin(), path.end())});
}

void ImageCache::setWakeCallback(std::function<void()> callback) {
    if (preload) {
        preload->setWakeCallback(callback);
    }
    loader->setWakeCallback(std::move(callback));
}

void ImageCache::usePreload(std::shared_ptr<ImagePreload> images) { preload = std::move(images); }

void ImageCache::prefetch(const std::string& url) {
    std::lock_guard<std::mutex> lock(entriesMutex);
    if (entries.count(url) != 0) {
        return;
    }
    CacheEntry& entry = entries.emplace(url, CacheEntry{}).first->second;
    entry.lastAccess = std::chrono::steady_clock::now();
    queueLocked(url, entry);
}

void ImageCache::update() {
    takePreloaded();
    processCompletedJobs();
    evictIfNeeded();
}

ImTextureID ImageCache::getPlaceholderTexture() {
    if (!placeholderCreated) {
        static constexpr std::uint8_t kWhite[4] = {255, 255, 255, 255};
        placeholderTexture = createTexture(kWhite, 1, 1).texture;
        placeholderCreated = true;
    }
    return placeholderTexture;
}

void ImageCache::processCompletedJobs() {
    // The pages call update() again within the frame: they share its budget.
    // Without a GUI context (tools, tests) every call is a frame of its own.
    const int frame = ImGui::GetCurrentContext() != nullptr ? ImGui::GetFrameCount() : -1;
    if (frame < 0 || frame != uploadFrame) {
        uploadFrame = frame;
        uploadTimeThisFrame = std::chrono::steady_clock::duration::zero();
    }
    using Duration = std::chrono::steady_clock::duration;
    // A zero budget (tests) uploads one whole image a frame.
    const bool wholeImages = uploadBudget <= Duration::zero();
    while (wholeImages ? uploadTimeThisFrame == Duration::zero() : uploadTimeThisFrame < uploadBudget) {
        const auto stepStart = std::chrono::steady_clock::now();
        if (!inProgress) {
            ImageResult result;
            if (!loader->tryPopResult(result)) {
                break;
            }
            if (!beginUpload(result) && !wholeImages) {
                uploadTimeThisFrame += std::chrono::steady_clock::now() - stepStart;
                continue;
            }
        }
        if (inProgress) {
            // One band a step: the clock is read between bands.
            continueUpload(wholeImages);
        }
        // Never zero once something went up, so that a zero budget means one a frame.
        uploadTimeThisFrame +=
            std::max<Duration>(std::chrono::steady_clock::now() - stepStart, std::chrono::nanoseconds(1));
    }
}

bool ImageCache::beginUpload(ImageResult& result) {
    std::lock_guard<std::mutex> lock(entriesMutex);
    const auto found = entries.find(result.url);
    if (found == entries.end()) {
        return false;
    }
    CacheEntry& entry = found->second;
    if (entry.texture != 0) {
        return false;  // the preload was first
    }
    const bool complete = result.success && result.width > 0 && result.height > 0 &&
                          result.pixels.size() == static_cast<std::size_t>(result.width) *
                                                      static_cast<std::size_t>(result.height) * 4;
    if (!complete) {
        entry.loading = false;
        entry.memoryBytes = 0;
        entry.failed = true;
        return false;
    }
    Upload upload;
    upload.url = result.url;
    upload.pixels = std::move(result.pixels);
    upload.width = result.width;
    upload.height = result.height;
    upload.opaque = result.opaque;
    upload.tileRows = bandRowsFor(result.width, result.height);
    upload.memoryBytes = textureMemoryFor(result.width, result.height);
    inProgress = std::move(upload);
    return true;
}

void ImageCache::takePreloaded() {
    if (!preload) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    ImageResult result;
    bool first = true;
    while ((first || std::chrono::steady_clock::now() - start < kPreloadUploadPerFrame) &&
           preload->take(result)) {
        first = false;
        std::lock_guard<std::mutex> lock(entriesMutex);
        auto found = entries.find(result.url);
        if (!result.success) {
            // Loaded as any other once something asks for it.
            if (found != entries.end() && found->second.loading && found->second.texture == 0) {
                queueLocked(result.url, found->second);
            }
            continue;
        }
        if (found != entries.end() && (found->second.texture != 0 || found->second.failed)) {
            continue;  // the loader was first
        }
        const TextureHandle texture = createTexture(result.pixels.data(), result.width, result.height);
        if (texture.texture == 0) {
            if (found != entries.end()) {
                queueLocked(result.url, found->second);
            }
            continue;
        }
        if (found == entries.end()) {
            found = entries.emplace(result.url, CacheEntry{}).first;
            found->second.filePath = cachePathFor(cacheDirectory, result.url);
        }
        CacheEntry& entry = found->second;
        entry.loading = false;
        entry.texture = texture.texture;
        entry.tiles.assign(1, ImageTile{texture.texture, 0, result.height});
        entry.width = result.width;
        entry.height = result.height;
        entry.opaque = result.opaque;
        entry.memoryBytes = texture.memoryBytes;
        entry.lastAccess = std::chrono::steady_clock::now();
        result.pixels = {};
    }
}

void ImageCache::continueUpload(bool allBands) {
    Upload& upload = *inProgress;
    const std::size_t rowBytes = static_cast<std::size_t>(upload.width) * 4;
    do {
        const int bandRows = std::min(upload.tileRows, upload.height - upload.rowsDone);
        const TextureHandle made =
            createTexture(upload.pixels.data() + rowBytes * static_cast<std::size_t>(upload.rowsDone),
                          upload.width, bandRows);
        if (made.texture == 0 || upload.tiles.size() >= static_cast<std::size_t>(ImageTiles::kMax)) {
            deleteTexture(made.texture);
            finishUpload(false);
            return;
        }
        upload.tiles.push_back(ImageTile{made.texture, upload.rowsDone, bandRows});
        upload.rowsDone += bandRows;
    } while (allBands && upload.rowsDone < upload.height);
    if (upload.rowsDone >= upload.height) {
        finishUpload(true);
    }
}

void ImageCache::finishUpload(bool ok) {
    Upload& upload = *inProgress;
    {
        std::lock_guard<std::mutex> lock(entriesMutex);
        const auto found = entries.find(upload.url);
        if (found != entries.end()) {
            CacheEntry& entry = found->second;
            entry.loading = false;
            if (ok) {
                entry.texture = upload.tiles.front().texture;
                entry.tiles = std::move(upload.tiles);
                entry.width = upload.width;
                entry.height = upload.height;
                entry.opaque = upload.opaque;
                entry.memoryBytes = upload.memoryBytes;
                entry.lastAccess = std::chrono::steady_clock::now();
            } else {
                entry.memoryBytes = 0;
                entry.failed = true;
            }
        }
        if (!ok || found == entries.end()) {
            deleteTiles(upload.tiles);
        }
    }
    inProgress.reset();  // the decoded pixels go here
}

void ImageCache::evictIfNeeded() {
    // The image being uploaded is weighed once complete, with the others (it
    // may be the largest, which goes first).
    std::lock_guard<std::mutex> lock(entriesMutex);
    std::uint64_t total = 0;
    for (const auto& [url, entry] : entries) {
        if (entry.texture != 0) {
            total += entry.memoryBytes;
        }
    }
    const auto threshold =
        static_cast<std::uint64_t>(static_cast<double>(maxMemoryBytes) * kEvictionThreshold);
    if (total <= threshold) {
        return;
    }

    std::vector<std::unordered_map<std::string, CacheEntry>::iterator> candidates;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.texture != 0 && !it->second.loading) {
            candidates.push_back(it);
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a->second.memoryBytes != b->second.memoryBytes) {
            return a->second.memoryBytes > b->second.memoryBytes;
        }
        return a->second.lastAccess < b->second.lastAccess;
    });
    for (const auto& it : candidates) {
        if (total <= threshold) {
            break;
        }
        const std::uint64_t charged = it->second.memoryBytes;
        deleteTiles(it->second.tiles);
        it->second.texture = 0;
        it->second.memoryBytes = 0;
        total -= charged;
        // Erasing one element leaves the other iterators valid. The file stays,
        // so the next request reloads the image from disk.
        entries.erase(it);
    }
}

ImageCache::EntryState ImageCache::stateOf(const std::string& url) const {
    std::lock_guard<std::mutex> lock(entriesMutex);
    const auto found = entries.find(url);
    if (found == entries.end()) {
        return EntryState::Absent;
    }
    if (found->second.loading) {
        return EntryState::Loading;
    }
    if (found->second.failed) {
        return EntryState::Failed;
    }
    return found->second.texture != 0 ? EntryState::Ready : EntryState::Absent;
}

bool ImageCache::imageSize(const std::string& url, int* width, int* height, bool* opaque,
                           ImageTiles* tiles) const {
    std::lock_guard<std::mutex> lock(entriesMutex);
    const auto found = entries.find(url);
    if (found == entries.end() || found->second.texture == 0 || found->second.width <= 0 ||
        found->second.height <= 0) {
        return false;
    }
    *width = found->second.width;
    *height = found->second.height;
    if (opaque != nullptr) {
        *opaque = found->second.opaque;
    }
    if (tiles != nullptr) {
        copyTiles(found->second, tiles);
    }
    return true;
}

void ImageCache::copyTiles(const CacheEntry& entry, ImageTiles* tiles) {
    tiles->count = 0;
    for (const ImageTile& tile : entry.tiles) {
        if (tiles->count < ImageTiles::kMax) {
            tiles->tiles[static_cast<std::size_t>(tiles->count++)] = tile;
        }
    }
}

bool ImageCache::imageTiles(const std::string& url, ImageTiles* tiles) const {
    tiles->count = 0;
    std::lock_guard<std::mutex> lock(entriesMutex);
    const auto found = entries.find(url);
    if (found == entries.end() || found->second.texture == 0) {
        return false;
    }
    copyTiles(found->second, tiles);
    return tiles->count > 0;
}

std::uint64_t ImageCache::textureMemoryBytes() const {
    std::lock_guard<std::mutex> lock(entriesMutex);
    std::uint64_t total = inProgress ? inProgress->memoryBytes : 0;
    for (const auto& [url, entry] : entries) {
        if (entry.texture != 0) {
            total += entry.memoryBytes;
        }
    }
    return total;
}

}  // namespace cache
