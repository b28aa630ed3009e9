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

// Texture uploads stop for the frame once they took this long; the images
// left wait in the loader's queue for the next frame. At least one image is
// uploaded per frame.
constexpr std::chrono::microseconds kUploadBudgetPerFrame{4000};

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
            deleteTexture(entry.texture);
        }
        entries.clear();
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
    CacheEntry& entry = found->second;
    entry.loading = true;
    entry.filePath = cachePathFor(cacheDirectory, url);
    const std::u8string path = entry.filePath.u8string();
    loader->submitJob(ImageJob{url, std::string(path.begin(), path.end())});
    return getPlaceholderTexture();
}

void ImageCache::update() {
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
    ImageResult result;
    while ((uploadTimeThisFrame == std::chrono::steady_clock::duration::zero() ||
            uploadTimeThisFrame < uploadBudget) &&
           loader->tryPopResult(result)) {
        const auto uploadStart = std::chrono::steady_clock::now();
        uploadImage(result);
        // Never zero once an image went up, so that a zero budget means one a frame.
        uploadTimeThisFrame += std::max<std::chrono::steady_clock::duration>(
            std::chrono::steady_clock::now() - uploadStart, std::chrono::nanoseconds(1));
    }
}

void ImageCache::uploadImage(ImageResult& result) {
    {
        std::lock_guard<std::mutex> lock(entriesMutex);
        const auto found = entries.find(result.url);
        if (found == entries.end()) {
            return;
        }
        CacheEntry& entry = found->second;
        entry.loading = false;
        if (result.success && !result.pixels.empty() && result.width > 0 && result.height > 0) {
            const TextureHandle handle = createTexture(result.pixels.data(), result.width, result.height);
            if (handle.texture != 0) {
                entry.texture = handle.texture;
                entry.width = result.width;
                entry.height = result.height;
                entry.memoryBytes = handle.memoryBytes;
                entry.lastAccess = std::chrono::steady_clock::now();
                return;
            }
        }
        entry.memoryBytes = 0;
        entry.failed = true;
    }
}

void ImageCache::evictIfNeeded() {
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

bool ImageCache::imageSize(const std::string& url, int* width, int* height) const {
    std::lock_guard<std::mutex> lock(entriesMutex);
    const auto found = entries.find(url);
    if (found == entries.end() || found->second.texture == 0 || found->second.width <= 0 ||
        found->second.height <= 0) {
        return false;
    }
    *width = found->second.width;
    *height = found->second.height;
    return true;
}

std::uint64_t ImageCache::textureMemoryBytes() const {
    std::lock_guard<std::mutex> lock(entriesMutex);
    std::uint64_t total = 0;
    for (const auto& [url, entry] : entries) {
        if (entry.texture != 0) {
            total += entry.memoryBytes;
        }
    }
    return total;
}

}  // namespace cache
