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
// (the rest of a large image in strips of rows, the images behind it) waits
// for the next frame. At least one strip is uploaded per frame.
constexpr std::chrono::microseconds kUploadBudgetPerFrame{4000};
// The cost of sending a byte to a texture assumed before one was measured: a
// slow software renderer's, about 2.5 ms a megabyte.
constexpr double kInitialNanosecondsPerByte = 2.5;
// A strip is never shorter, so that every frame's strip moves the image on.
constexpr int kMinStripRows = 8;
// Preloaded images go up whole, apart from the budget above, until they took
// this long in a frame (at least one a frame): a page of thumbnails fits.
constexpr std::chrono::microseconds kPreloadUploadPerFrame{16000};

}  // namespace

ImageCache::ImageCache(std::shared_ptr<network::HttpClient> httpClient, std::filesystem::path cacheDirectory,
                       std::uint64_t maxMemoryMB)
    : httpClient(std::move(httpClient)),
      cacheDirectory(std::move(cacheDirectory)),
      maxMemoryBytes(maxMemoryMB << 20),
      loader(std::make_unique<ImageLoader>(this->httpClient, this->cacheDirectory)),
      uploadBudget(kUploadBudgetPerFrame),
      nanosecondsPerByte(kInitialNanosecondsPerByte) {
    loader->start();
}

ImageCache::~ImageCache() {
    {
        std::lock_guard<std::mutex> lock(entriesMutex);
        for (auto& [url, entry] : entries) {
            deleteTexture(entry.texture);
        }
        entries.clear();
    }
    if (inProgress) {
        deleteTexture(inProgress->texture.texture);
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
            const Duration left =
                uploadBudget - uploadTimeThisFrame - (std::chrono::steady_clock::now() - stepStart);
            continueUpload(wholeImages ? inProgress->height : rowsFitting(left));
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
    const TextureHandle texture = complete ? allocateTexture(result.width, result.height) : TextureHandle{};
    if (texture.texture == 0) {
        entry.loading = false;
        entry.memoryBytes = 0;
        entry.failed = true;
        return false;
    }
    inProgress =
        Upload{result.url, std::move(result.pixels), result.width, result.height, result.opaque, 0, texture};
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
        entry.width = result.width;
        entry.height = result.height;
        entry.memoryBytes = texture.memoryBytes;
        entry.lastAccess = std::chrono::steady_clock::now();
        result.pixels = {};
    }
}

int ImageCache::rowsFitting(std::chrono::steady_clock::duration time) const {
    const double rowBytes = static_cast<double>(inProgress->width) * 4.0;
    const double nanoseconds = static_cast<double>(std::chrono::nanoseconds(time).count());
    const double rows = nanoseconds / (nanosecondsPerByte * rowBytes);
    if (!(rows >= kMinStripRows)) {
        return kMinStripRows;
    }
    return rows >= inProgress->height ? inProgress->height : static_cast<int>(rows);
}

void ImageCache::continueUpload(int rows) {
    Upload& upload = *inProgress;
    rows = std::min(rows, upload.height - upload.rowsDone);
    const std::size_t rowBytes = static_cast<std::size_t>(upload.width) * 4;
    const auto start = std::chrono::steady_clock::now();
    if (!uploadTextureRows(upload.texture.texture,
                           upload.pixels.data() + rowBytes * static_cast<std::size_t>(upload.rowsDone),
                           upload.width, upload.height, upload.rowsDone, rows)) {
        finishUpload(false);
        return;
    }
    upload.rowsDone += rows;
    // The rate follows the renderer: half the last strip's, half the rest.
    const double bytes = static_cast<double>(rowBytes) * rows;
    const double spent = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count());
    if (bytes > 0) {
        nanosecondsPerByte = std::max(0.01, 0.5 * nanosecondsPerByte + 0.5 * spent / bytes);
    }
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
                entry.texture = upload.texture.texture;
                entry.width = upload.width;
                entry.height = upload.height;
                entry.opaque = upload.opaque;
                entry.memoryBytes = upload.texture.memoryBytes;
                entry.lastAccess = std::chrono::steady_clock::now();
            } else {
                entry.memoryBytes = 0;
                entry.failed = true;
            }
        }
        if (!ok || found == entries.end()) {
            deleteTexture(upload.texture.texture);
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
        deleteTexture(it->second.texture);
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

bool ImageCache::imageSize(const std::string& url, int* width, int* height, bool* opaque) const {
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
    return true;
}

std::uint64_t ImageCache::textureMemoryBytes() const {
    std::lock_guard<std::mutex> lock(entriesMutex);
    std::uint64_t total = inProgress ? inProgress->texture.memoryBytes : 0;
    for (const auto& [url, entry] : entries) {
        if (entry.texture != 0) {
            total += entry.memoryBytes;
        }
    }
    return total;
}

}  // namespace cache
