#include "cache/ImagePreload.h"

#include "cache/CachePaths.h"
#include "cache/ImageDecoding.h"
#include "platform/Platform.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace cache {

namespace {

// Decoding threads at most; one core is left to the thread making the window.
constexpr unsigned kMaxThreads = 3;

}  // namespace

ImagePreload::ImagePreload(std::filesystem::path cacheDirectory)
    : cacheDirectory(std::move(cacheDirectory)) {}

ImagePreload::~ImagePreload() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void ImagePreload::start(const std::vector<std::string>& wanted) {
    std::lock_guard<std::mutex> lock(mutex);
    if (started || stopping) {
        return;
    }
    started = true;
    for (const std::string& url : wanted) {
        if (urls.size() >= maxImages) {
            break;
        }
        if (!url.empty() && held.insert(url).second) {
            urls.push_back(url);
        }
    }
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const std::size_t count = std::min<std::size_t>({urls.size(), kMaxThreads, cores - 1});
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back([this] { decodeLoop(); });
        } catch (const std::system_error&) {
            break;  // the threads started do the rest
        }
    }
    if (threads.empty()) {
        // Nothing decodes them: each is a miss, loaded as usual.
        for (const std::string& url : urls) {
            ImageResult miss;
            miss.url = url;
            finished.push_back(std::move(miss));
        }
        next = urls.size();
    }
}

bool ImagePreload::holds(const std::string& url) const {
    std::lock_guard<std::mutex> lock(mutex);
    return held.count(url) != 0;
}

bool ImagePreload::take(ImageResult& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (finished.empty()) {
        return false;
    }
    out = std::move(finished.front());
    finished.pop_front();
    held.erase(out.url);
    return true;
}

std::size_t ImagePreload::finishedCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return finished.size();
}

void ImagePreload::setWakeCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    wake = std::move(callback);
}

void ImagePreload::decodeLoop() {
    for (;;) {
        std::string url;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping || next >= urls.size()) {
                break;
            }
            url = urls[next++];
        }
        ImageResult result;
        try {
            // Only a regular file, never what a link points to (the decoder
            // reads it so); anything else is left to the loader, which
            // downloads it again or remembers it as failed.
            result.success = decodeImageFile(cachePathFor(cacheDirectory, url), result);
        } catch (...) {
            result.success = false;
        }
        result.url = std::move(url);
        std::function<void()> wakeNow;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const std::uint64_t size = result.pixels.size();
            if (!result.success || bytesDecoded + size > maxBytes) {
                result.success = false;
                result.pixels = {};
                result.width = 0;
                result.height = 0;
            } else {
                bytesDecoded += size;
            }
            if (result.success) {
                ++decoded;
            }
            finished.push_back(std::move(result));
            if (++done == urls.size()) {
                logInfo("ImagePreload: %zu of %zu images decoded from the disk", decoded, urls.size());
            }
            wakeNow = wake;
        }
        if (wakeNow) {
            wakeNow();
        }
    }
    // SDL keeps per-thread state (its error text) for threads it did not
    // create until they say they are done.
    SDL_CleanupTLS();
}

}  // namespace cache
