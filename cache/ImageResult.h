// The records that travel through the image loader's queues: a job goes from
// the cache (main thread) to the loader thread, a result comes back. Plain
// values; a result's pixels are moved, never copied, across the threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cache {

// One image to fetch: its URL and the cache file it lives in (UTF-8 path).
// A job with an empty URL only wakes the loader thread.
struct ImageJob {
    std::string url;
    std::string filePath;
};

// A finished job. On success `pixels` holds width x height RGBA pixels,
// 4 bytes each, rows top to bottom, every row exactly width x 4 bytes.
struct ImageResult {
    std::string url;
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool opaque = false;  // every pixel's alpha is 255
    bool success = false;
};

}  // namespace cache
