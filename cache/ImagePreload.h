// The images of the page shown first, decoded from their cache files while
// the window is still being made, so that the first frame that shows the page
// shows its pictures too. A few threads of its own decode them in the order
// given; the image cache takes the results on the main thread and uploads
// them. An image without a usable cache file (missing, refused, too large
// for what is left of the budget) comes back as a miss, which the cache then
// loads as any other. Owned by the application and shared with the image
// cache; any thread. No OpenGL here.
#pragma once

#include "cache/ImageResult.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace cache {

class ImagePreload {
public:
    // Images decoded at most, and the decoded bytes held at most; the rest
    // are misses.
    static constexpr std::size_t maxImages = 32;
    static constexpr std::uint64_t maxBytes = 64ull << 20;

    explicit ImagePreload(std::filesystem::path cacheDirectory);
    // Stops the decoding (one image under way is finished) and joins.
    ~ImagePreload();

    ImagePreload(const ImagePreload&) = delete;
    ImagePreload& operator=(const ImagePreload&) = delete;

    // Starts decoding the cache files of `urls` (the first maxImages, each
    // once); the URLs are held from the moment of the call. Once; later
    // calls are ignored.
    void start(const std::vector<std::string>& urls);
    // Whether `url` was started and its result has not been taken yet.
    bool holds(const std::string& url) const;
    // Moves a finished result into `out`: success with its pixels, or a miss.
    // False when none has finished since the last take.
    bool take(ImageResult& out);
    // Results finished and not taken yet.
    std::size_t finishedCount() const;
    // Called on a decoding thread after each result, so that an idle frame
    // loop wakes to take it.
    void setWakeCallback(std::function<void()> callback);

private:
    void decodeLoop();

    // Configuration
    const std::filesystem::path cacheDirectory;

    // Guarded by mutex: the URLs to decode and the next one, those started
    // and not taken, the finished results, the bytes decoded in all, the
    // images finished and those of them decoded.
    mutable std::mutex mutex;
    std::vector<std::string> urls;
    std::size_t next = 0;
    std::unordered_set<std::string> held;
    std::deque<ImageResult> finished;
    std::uint64_t bytesDecoded = 0;
    std::size_t done = 0;
    std::size_t decoded = 0;
    bool started = false;
    bool stopping = false;
    std::function<void()> wake;

    std::vector<std::thread> threads;
};

}  // namespace cache
