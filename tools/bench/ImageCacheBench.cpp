// The image cache's speeds: the per-frame lookup of a ready image, the time
// until 20 thumbnails are ready, fetched cold from a loopback HTTPS server or
// warm from the disk cache, and the longest frame while the galleries of 10
// games are opened, beside the frame the same images made when a frame
// uploaded every finished image at full size. Needs a display (xvfb-run).
#include "cache/ImageCache.h"
#include "cache/TextureUpload.h"

#include "support/GlTestContext.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"
#include "support/TestImages.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using cache::ImageCache;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

constexpr int kThumbnails = 20;

struct Environment {
    GlTestContext gl;
    TestHttpsServer server;
    std::vector<std::string> urls;

    Environment() {
        ScriptedResponse thumbnail;
        thumbnail.body = encodeTestImage(TestImageFormat::Jpeg, 320, 180);
        thumbnail.contentType = "image/jpeg";
        server.respondByDefault(thumbnail);
        for (int i = 0; i < kThumbnails; ++i) {
            urls.push_back(server.baseUrl() + "/thumbs/" + std::to_string(i) + ".jpg");
        }
    }
};

Environment& environment() {
    static Environment shared;
    return shared;
}

std::unique_ptr<ImageCache> makeCache(const std::filesystem::path& folder) {
    auto made = std::make_unique<ImageCache>(nullptr, folder, 500);
    made->setTestOptions({TestHttpsServer::caBundle(), std::chrono::seconds(10), std::chrono::seconds(30)});
    return made;
}

// Asks for every thumbnail each "frame" until all are real textures; returns
// the longest single frame's cache work (getTexture calls plus update) in µs.
double loadAll(ImageCache& imageCache, const std::vector<std::string>& urls) {
    double longestFrame = 0;
    for (;;) {
        const auto frameStart = std::chrono::steady_clock::now();
        for (const auto& url : urls) {
            benchmark::DoNotOptimize(imageCache.getTexture(url));
        }
        imageCache.update();
        const std::chrono::duration<double, std::micro> frame = std::chrono::steady_clock::now() - frameStart;
        longestFrame = std::max(longestFrame, frame.count());
        const bool allReady = std::all_of(urls.begin(), urls.end(), [&](const std::string& url) {
            return imageCache.stateOf(url) == ImageCache::EntryState::Ready;
        });
        if (allReady) {
            return longestFrame;
        }
        // Stands in for the wait until the next frame; woken by a finished image.
        imageCache.waitForLoader(std::chrono::seconds(30));
    }
}

void BM_GetTextureReady(benchmark::State& state) {
    Environment& env = environment();
    TempDir folder;
    auto imageCache = makeCache(folder.path());
    // Other entries in the map, as on a full games list page.
    loadAll(*imageCache, env.urls);
    const std::string& url = env.urls.front();
    for (auto _ : state) {
        benchmark::DoNotOptimize(imageCache->getTexture(url));
    }
}
BENCHMARK(BM_GetTextureReady);

void BM_TwentyThumbnailsCold(benchmark::State& state) {
    Environment& env = environment();
    double longestFrame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TempDir>();
        auto imageCache = makeCache(folder->path());
        state.ResumeTiming();
        longestFrame = std::max(longestFrame, loadAll(*imageCache, env.urls));
        state.PauseTiming();
        imageCache.reset();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["longest_frame_us"] = longestFrame;
}
BENCHMARK(BM_TwentyThumbnailsCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwentyThumbnailsWarm(benchmark::State& state) {
    Environment& env = environment();
    TempDir folder;
    {
        auto first = makeCache(folder.path());
        loadAll(*first, env.urls);
    }
    const std::size_t requestsBefore = env.server.requestCount();
    double longestFrame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto imageCache = makeCache(folder.path());
        state.ResumeTiming();
        longestFrame = std::max(longestFrame, loadAll(*imageCache, env.urls));
        state.PauseTiming();
        imageCache.reset();
        state.ResumeTiming();
    }
    state.counters["longest_frame_us"] = longestFrame;
    state.counters["requests"] = static_cast<double>(env.server.requestCount() - requestsBefore);
}
BENCHMARK(BM_TwentyThumbnailsWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten games, each with a gallery of four images up to 3840 x 2160.
constexpr int kGames = 10;
const int kGallerySizes[][2] = {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}};

struct GalleryServer {
    TestHttpsServer server;
    std::vector<std::string> images;  // encoded, one per gallery size

    GalleryServer() {
        for (const auto& size : kGallerySizes) {
            images.push_back(encodeTestImage(TestImageFormat::Jpeg, size[0], size[1]));
            ScriptedResponse response;
            response.body = images.back();
            response.contentType = "image/jpeg";
            server.respond("GET", "/gallery/" + std::to_string(images.size() - 1) + ".jpg", response);
        }
    }
    std::vector<std::string> galleryOf(int game) const {
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < images.size(); ++i) {
            urls.push_back(server.baseUrl() + "/gallery/" + std::to_string(i) +
                           ".jpg?game=" + std::to_string(game));
        }
        return urls;
    }
};

void BM_TenGalleriesOpened(benchmark::State& state) {
    environment();  // the GL context
    static GalleryServer galleries;
    double longestFrame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TempDir>();
        auto imageCache = makeCache(folder->path());
        state.ResumeTiming();
        for (int game = 0; game < kGames; ++game) {
            longestFrame = std::max(longestFrame, loadAll(*imageCache, galleries.galleryOf(game)));
        }
        state.PauseTiming();
        imageCache.reset();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["longest_frame_ms"] = longestFrame / 1000;

    // The baseline: one gallery decoded at full size and uploaded in one frame.
    std::vector<SDL_Surface*> decoded;
    for (const std::string& bytes : galleries.images) {
        SDL_Surface* loaded = IMG_Load_IO(SDL_IOFromConstMem(bytes.data(), bytes.size()), true);
        decoded.push_back(SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_RGBA32));
        SDL_DestroySurface(loaded);
    }
    const auto frameStart = std::chrono::steady_clock::now();
    std::vector<cache::TextureHandle> textures;
    for (SDL_Surface* surface : decoded) {
        textures.push_back(
            cache::createTexture(static_cast<const std::uint8_t*>(surface->pixels), surface->w, surface->h));
    }
    const std::chrono::duration<double, std::milli> baseline = std::chrono::steady_clock::now() - frameStart;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        cache::deleteTexture(textures[i].texture);
        SDL_DestroySurface(decoded[i]);
    }
    state.counters["baseline_frame_ms"] = baseline.count();
}
BENCHMARK(BM_TenGalleriesOpened)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
