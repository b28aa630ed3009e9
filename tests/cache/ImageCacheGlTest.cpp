// The image cache with a real OpenGL context (Xvfb), a real HTTPS image
// server on loopback trusted only through the test CA, and real files.
#include "cache/ImageCache.h"

#include "cache/CachePaths.h"
#include "cache/ImageDecoding.h"
#include "cache/ImagePreload.h"
#include "cache/TextureUpload.h"
#include "support/GlTestContext.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"
#include "support/TestImages.h"
#include "support/TruncatingHttpsServer.h"

#include <SDL3/SDL_opengl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using cache::ImageCache;
using State = cache::ImageCache::EntryState;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

// Each test plays the part of a frame loop. It asks for images with getTexture(), waits until the
// loader has finished something, then calls update(), which turns finished images into textures.
// What happened is judged from outside, by the state of an entry, the pixels read back from
// OpenGL, the memory charged and the requests the server counted. Images come either from the
// server or from files written beforehand at the path the cache derives from the URL. The constant
// bounds the waits, so a stuck loader fails a test instead of hanging it.
constexpr std::chrono::seconds kWait{30};

// The content type is image/png whatever the bytes are; a test that needs another type or status
// builds its own response.
ScriptedResponse imageResponse(const std::string& bytes) {
    ScriptedResponse response;
    response.body = bytes;
    response.contentType = "image/png";
    return response;
}

// Each test gets its own context, directory and server, so request counts start at zero and files
// left by one test are not seen by the next.
class ImageCacheGlTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs against a null
        // cache.
        ASSERT_TRUE(gl.ok()) << gl.error() << ": " << SDL_GetError();
        imageCache = makeCache();
    }
    // The cache deletes textures when it goes, so it is dropped while the context is still there.
    // Tests that have already reset it are fine, since resetting an empty pointer does nothing.
    void TearDown() override { imageCache.reset(); }

    // Every cache made here uses the same directory, so a second one finds the files the first one
    // stored. The eviction test counts on the default of 500.
    std::unique_ptr<ImageCache> makeCache(std::uint64_t megabytes = 500) {
        auto made = std::make_unique<ImageCache>(nullptr, dir.path(), megabytes);
        // Set before the cache is handed out, so that no request starts without the test CA.
        made->setTestOptions({TestHttpsServer::caBundle(), std::chrono::seconds(5), std::chrono::seconds(5)});
        return made;
    }

    // Runs frames (update) as the loader finishes images, until `done`.
    bool pumpUntil(ImageCache& target, const std::function<bool()>& done) {
        // The deadline is fixed once for the whole loop. Each wait gets only what is left of it,
        // so a slow series of images cannot stretch the total by 30 seconds apiece.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        // The condition is checked before waiting: if it already holds, no loader event is needed.
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !target.waitForLoader(left)) {
                return false;
            }
            target.update();
        }
        return true;
    }
    // True means only that the entry has left Loading. It may be Ready, Failed, or Absent when it
    // was evicted at once, so callers check the state afterwards.
    bool settle(ImageCache& target, const std::string& url) {
        return pumpUntil(target, [&] { return target.stateOf(url) != State::Loading; });
    }

    std::string url(const std::string& path) const { return server.baseUrl() + path; }

    // Reads level 0 back as tightly packed RGBA and returns its size through width and height. It
    // needs the context current, and leaves no 2D texture bound.
    static std::vector<std::uint8_t> texturePixels(ImTextureID texture, int& width, int& height) {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        // glGetTexImage does not know the size of the buffer, so the buffer is sized from the
        // dimensions just queried: 8 x 6 gives 192 bytes.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        return pixels;
    }

    // Members are destroyed in reverse order, so the context, declared first, outlives everything
    // below it.
    GlTestContext gl;
    TempDir dir;
    TestHttpsServer server;
    std::unique_ptr<ImageCache> imageCache;
    // Width and height differ, so a mix-up of the two shows in the size checks.
    const std::string png = encodeTestImage(TestImageFormat::Png, 8, 6);
};

TEST_F(ImageCacheGlTest, PlaceholderIsOneWhitePixelMadeOnce) {
    const ImTextureID placeholder = imageCache->getPlaceholderTexture();
    // OpenGL never hands out 0 as a texture name, so anything else is a texture that was made.
    ASSERT_NE(placeholder, 0u);
    EXPECT_EQ(imageCache->getPlaceholderTexture(), placeholder);
    int width = 0;
    int height = 0;
    EXPECT_EQ(texturePixels(placeholder, width, height), (std::vector<std::uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(width, 1);
    EXPECT_EQ(height, 1);
}

TEST_F(ImageCacheGlTest, PlaceholderUntilReadyThenTheTexture) {
    server.respond("GET", "/cover.png", imageResponse(png));
    const std::string cover = url("/cover.png");
    const ImTextureID placeholder = imageCache->getPlaceholderTexture();

    // Two pages asking in the same frame: one entry, one job.
    EXPECT_EQ(imageCache->getTexture(cover), placeholder);
    EXPECT_EQ(imageCache->getTexture(cover), placeholder);
    EXPECT_EQ(imageCache->stateOf(cover), State::Loading);

    // Waiting does not upload: the image is now finished but still has no texture.
    ASSERT_TRUE(imageCache->waitForLoader(kWait));
    EXPECT_EQ(imageCache->getTexture(cover), placeholder) << "nothing is uploaded before update()";
    imageCache->update();
    imageCache->update();  // a second call in the frame finds nothing to do
    ASSERT_EQ(imageCache->stateOf(cover), State::Ready);

    const ImTextureID texture = imageCache->getTexture(cover);
    EXPECT_NE(texture, 0u);
    EXPECT_NE(texture, placeholder);
    EXPECT_EQ(imageCache->getTexture(cover), texture);
    int width = 0;
    int height = 0;
    const auto pixels = texturePixels(texture, width, height);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 6);
    EXPECT_EQ(pixels[0], 255) << "the top left quadrant is red";
    EXPECT_EQ(pixels[1], 0);
    EXPECT_EQ(imageCache->textureMemoryBytes(), cache::textureMemoryFor(8, 6));
    // The two asks while loading shared one job, and the later ones found the entry already there.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ImageCacheGlTest, SecondRunDecodesFromDiskWithoutRequest) {
    server.respond("GET", "/avatar.png", imageResponse(png));
    const std::string avatar = url("/avatar.png");
    imageCache->getTexture(avatar);
    ASSERT_TRUE(settle(*imageCache, avatar));
    ASSERT_EQ(imageCache->stateOf(avatar), State::Ready);
    // Drops the entries and textures of the first run; only the file in the directory is left for
    // the next one.
    imageCache.reset();

    auto nextRun = makeCache();
    // Forgets the download of the first run, so the count below belongs to the second run alone.
    server.clearRequests();
    nextRun->getTexture(avatar);
    ASSERT_TRUE(settle(*nextRun, avatar));
    EXPECT_EQ(nextRun->stateOf(avatar), State::Ready);
    EXPECT_NE(nextRun->getTexture(avatar), nextRun->getPlaceholderTexture());
    EXPECT_EQ(server.requestCount(), 0u);
}

// The first page's pictures, decoded from their files before the window was
// up, are there at the first update; those the preload could not give (no
// file, a link, a file refused in an earlier run) load as they always do.
TEST_F(ImageCacheGlTest, PreloadedImagesAreUpAtTheFirstUpdateAndTheOthersLoadAsUsual) {
    const std::string kept = url("/kept.png");
    const std::string unasked = url("/unasked.png");
    const std::string missing = url("/missing.png");
    const std::string linked = url("/linked.png");
    const std::string refused = url("/refused.png");
    ASSERT_TRUE(writeTestFile(cache::cachePathFor(dir.path(), kept), png));
    ASSERT_TRUE(writeTestFile(cache::cachePathFor(dir.path(), unasked), png));
    // The target of the link is a valid PNG. If the link were followed, the image would decode and
    // no request would be made for it.
    ASSERT_TRUE(writeTestFile(dir.path() / "elsewhere.png", png));
    std::filesystem::create_directories(cache::cachePathFor(dir.path(), linked).parent_path());
    std::filesystem::create_symlink(dir.path() / "elsewhere.png", cache::cachePathFor(dir.path(), linked));
    ASSERT_TRUE(writeTestFile(cache::cachePathFor(dir.path(), refused), cache::ImageLoader::kRefusedMarker));
    // Only these two URLs get a scripted response, as only they should reach the server.
    server.respond("GET", "/missing.png", imageResponse(png));
    server.respond("GET", "/linked.png", imageResponse(png));

    auto preload = std::make_shared<cache::ImagePreload>(dir.path());
    std::mutex mutex;
    std::condition_variable woken;
    preload->setWakeCallback([&] {
        // Taking the lock before notifying keeps the wake-up from falling between the waiter's
        // check of the count and its going to sleep, where it would be lost.
        std::lock_guard<std::mutex> lock(mutex);
        woken.notify_all();
    });
    // The callback is set before the start, so no finished image goes unannounced. Six URLs are
    // given but kept is there twice, and the wait below expects a count of 5: a duplicate is
    // counted once.
    preload->start({kept, unasked, missing, linked, refused, kept});
    EXPECT_TRUE(preload->holds(kept));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(woken.wait_for(lock, kWait, [&] { return preload->finishedCount() == 5; }));
    }
    imageCache->usePreload(preload);
    // Even a picture the preload has already decoded stays Loading until update(), because only
    // that makes textures.
    for (const std::string& asked : {kept, missing, linked, refused}) {
        EXPECT_EQ(imageCache->getTexture(asked), imageCache->getPlaceholderTexture());
        EXPECT_EQ(imageCache->stateOf(asked), State::Loading) << asked;
    }

    imageCache->update();
    ASSERT_EQ(imageCache->stateOf(kept), State::Ready);
    EXPECT_EQ(imageCache->stateOf(unasked), State::Ready) << "the rest of the page is kept for the scroll";
    // The preload gives the picture up once the cache has taken it.
    EXPECT_FALSE(preload->holds(kept));
    int width = 0;
    int height = 0;
    const auto pixels = texturePixels(imageCache->getTexture(kept), width, height);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 6);
    EXPECT_EQ(pixels[0], 255) << "the top left quadrant is red";

    // The three finish in no fixed order, so the wait is for all of them together.
    ASSERT_TRUE(pumpUntil(*imageCache, [&] {
        return imageCache->stateOf(missing) != State::Loading &&
               imageCache->stateOf(linked) != State::Loading &&
               imageCache->stateOf(refused) != State::Loading;
    }));
    EXPECT_EQ(imageCache->stateOf(missing), State::Ready);
    EXPECT_EQ(imageCache->stateOf(linked), State::Ready) << "a link is never followed: downloaded again";
    EXPECT_EQ(imageCache->stateOf(refused), State::Failed);
    // One request for the missing file and one for the link. The refused image fails from its
    // marker file without asking the server.
    EXPECT_EQ(server.requestCount(), 2u);
    // Four images of 8 x 6 are charged: kept, unasked, missing and linked. The failed one costs
    // nothing.
    EXPECT_EQ(imageCache->textureMemoryBytes(), 4 * cache::textureMemoryFor(8, 6));
}

TEST_F(ImageCacheGlTest, FailuresEndWithThePlaceholderAndAreNotRetried) {
    ScriptedResponse missing;
    missing.status = 404;
    server.respond("GET", "/missing.png", missing);
    ScriptedResponse text;
    text.body = "not an image";
    text.contentType = "text/plain";
    server.respond("GET", "/text.png", text);
    testsupport::TruncatingHttpsServer truncating(png);
    int closedPort = 0;
    {
        // This server lives only long enough to give a port number. Once the block ends it no
        // longer listens there, so the connection fails.
        TestHttpsServer closed;
        closedPort = closed.port();
    }
    struct Case {
        const char* name;
        std::string url;
        // Whether a file is at the image's cache path after the failure. It is expected only where
        // a complete body arrived that turned out not to be an image.
        bool leavesFile;
    };
    const Case cases[] = {
        {"status 404", url("/missing.png"), false},
        {"body that is not an image", url("/text.png"), true},
        {"truncated body", truncating.baseUrl() + "/cut.png", false},
        {"connection failure", "https://127.0.0.1:" + std::to_string(closedPort) + "/a.png", false},
        {"URL not matching the pattern", "file:///etc/passwd", false},
    };
    const ImTextureID placeholder = imageCache->getPlaceholderTexture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the count taken below is that of this URL alone.
        server.clearRequests();
        EXPECT_EQ(imageCache->getTexture(c.url), placeholder);
        ASSERT_TRUE(settle(*imageCache, c.url));
        EXPECT_EQ(imageCache->stateOf(c.url), State::Failed);
        EXPECT_EQ(imageCache->getTexture(c.url), placeholder);
        EXPECT_EQ(std::filesystem::exists(cache::cachePathFor(dir.path(), c.url)), c.leavesFile);
        // From here the same URL is asked for once more, and neither the state nor the number of
        // requests may change.
        const std::size_t requests = server.requestCount();
        imageCache->getTexture(c.url);
        imageCache->update();
        EXPECT_EQ(imageCache->stateOf(c.url), State::Failed);
        EXPECT_FALSE(imageCache->waitForLoader(std::chrono::milliseconds(0))) << "no new job";
        EXPECT_EQ(server.requestCount(), requests);
    }
    // Neither the failures nor the placeholder, which does exist by now, count as texture memory.
    EXPECT_EQ(imageCache->textureMemoryBytes(), 0u);
    // This server has a counter of its own that the loop does not clear, so a second download of
    // the cut image would show only here.
    EXPECT_EQ(truncating.requestCount(), 1u);
}

// The numbers of a 500 MB budget: 1024 x 1024 images are charged 4,194,304
// bytes; 100 of them reach 419,430,400 bytes (80 %) and stay, the 101st goes
// above.
TEST_F(ImageCacheGlTest, EvictsLargestThenOldestAboveEightyPercent) {
    const std::string square = encodeMonochromeBmp(1024, 1024);
    // Puts the image straight at its cache path, so that the whole test runs from disk; the
    // request count of 0 at the end confirms it.
    auto seeded = [&](const std::string& name, const std::string& bytes) {
        const std::string address = url("/e/" + name + ".bmp");
        EXPECT_TRUE(writeTestFile(cache::cachePathFor(dir.path(), address), bytes));
        return address;
    };
    std::vector<std::string> urls;
    for (int i = 0; i < 101; ++i) {
        urls.push_back(seeded(std::to_string(i), square));
    }
    // Twice the rows of the others, so twice the charge: 8,388,608 bytes.
    const std::string large = seeded("large", encodeMonochromeBmp(1024, 2048));
    auto readyCount = [&] {
        std::size_t ready = 0;
        for (const auto& u : urls) {
            // The comparison adds 1 for a Ready image and 0 for any other state.
            ready += imageCache->stateOf(u) == State::Ready;
        }
        return ready;
    };

    for (int i = 0; i < 100; ++i) {
        imageCache->getTexture(urls[i]);
    }
    ASSERT_TRUE(pumpUntil(*imageCache, [&] { return readyCount() == 100; }));
    EXPECT_EQ(imageCache->textureMemoryBytes(), 100u * 4194304u);
    imageCache->update();
    EXPECT_EQ(readyCount(), 100u) << "419,430,400 bytes are within the budget";

    // Drawn in order: urls[0] becomes the oldest.
    for (int i = 0; i < 100; ++i) {
        imageCache->getTexture(urls[i]);
    }
    imageCache->getTexture(urls[100]);
    // The 101st image brings the sum to 423,624,704 bytes, 4,194,304 above the limit, so evicting
    // a single image is enough.
    ASSERT_TRUE(settle(*imageCache, urls[100]));
    EXPECT_EQ(imageCache->stateOf(urls[100]), State::Ready);
    EXPECT_EQ(imageCache->stateOf(urls[0]), State::Absent) << "the oldest of equal sizes goes";
    EXPECT_EQ(readyCount(), 100u) << "only one is evicted";
    EXPECT_EQ(imageCache->textureMemoryBytes(), 100u * 4194304u);

    // The largest goes first, however recent.
    imageCache->getTexture(large);
    // With the large image the sum is 427,819,008 bytes. Evicting it alone returns to the limit,
    // so it is already Absent when the wait ends and none of the smaller ones has to go.
    ASSERT_TRUE(settle(*imageCache, large));
    EXPECT_EQ(imageCache->stateOf(large), State::Absent);
    EXPECT_EQ(readyCount(), 100u);

    // An evicted image comes back from its file; the next oldest makes room.
    imageCache->getTexture(urls[0]);
    // Reloaded, urls[0] is now the most recent, and urls[1], drawn first among those that stayed,
    // has become the oldest.
    ASSERT_TRUE(settle(*imageCache, urls[0]));
    EXPECT_EQ(imageCache->stateOf(urls[0]), State::Ready);
    EXPECT_EQ(imageCache->stateOf(urls[1]), State::Absent);
    EXPECT_EQ(server.requestCount(), 0u);
}

// With no upload time to spend, a frame uploads one image and the rest wait;
// the update() calls of one GUI frame share the frame's budget.
TEST_F(ImageCacheGlTest, UploadsBeyondTheFrameBudgetWaitForTheNextFrame) {
    server.respondByDefault(imageResponse(png));
    imageCache->setUploadBudget(std::chrono::microseconds(0));
    const std::vector<std::string> urls{url("/1.png"), url("/2.png"), url("/3.png"), url("/4.png")};
    auto readyCount = [&] {
        std::size_t ready = 0;
        for (const auto& u : urls) {
            ready += imageCache->stateOf(u) == State::Ready;
        }
        return ready;
    };
    for (const auto& u : urls) {
        imageCache->getTexture(u);
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // All four must be waiting before the first update(), or the counts below would depend on how
    // fast the loader was. The loop never calls update(), so finished images pile up.
    while (imageCache->uploadsWaiting() < urls.size() && std::chrono::steady_clock::now() < deadline) {
        imageCache->waitForLoader(std::chrono::milliseconds(50));
        // Gives the loader a chance to run even if the wait above returns at once.
        std::this_thread::yield();
    }
    ASSERT_EQ(imageCache->uploadsWaiting(), urls.size());
    imageCache->update();  // no GUI context: every call a frame of its own
    EXPECT_EQ(readyCount(), 1u);
    imageCache->update();
    EXPECT_EQ(readyCount(), 2u);

    // No new GUI frame is begun between the two calls below, so both fall in the same one and
    // share its budget: three images are up afterwards, not four.
    ImGuiContext* context = ImGui::CreateContext();
    imageCache->update();
    imageCache->update();  // the same GUI frame: nothing more
    ImGui::DestroyContext(context);
    EXPECT_EQ(readyCount(), 3u);
    EXPECT_EQ(imageCache->uploadsWaiting(), 1u);
    imageCache->update();
    EXPECT_EQ(readyCount(), 4u);
}

// A 3840 x 2160 image is uploaded scaled down to 2048 x 1152 and charged that.
TEST_F(ImageCacheGlTest, LargeImageIsUploadedScaledDown) {
    server.respond("GET", "/wide.png", imageResponse(encodeTestImage(TestImageFormat::Png, 3840, 2160)));
    const std::string wide = url("/wide.png");
    imageCache->getTexture(wide);
    ASSERT_TRUE(settle(*imageCache, wide));
    ASSERT_EQ(imageCache->stateOf(wide), State::Ready);
    int width = 0;
    int height = 0;
    // The size reported is that of the upload, not of the source: 3840 to 2048 is a factor of
    // 8/15, and 2160 x 8/15 is 1152.
    ASSERT_TRUE(imageCache->imageSize(wide, &width, &height));
    EXPECT_EQ(width, 2048);
    EXPECT_EQ(height, 1152);
    cache::ImageTiles tiles;
    ASSERT_TRUE(imageCache->imageTiles(wide, &tiles));
    // The image may be spread over several textures, one below the other. Each has the full width,
    // and their heights must add up to that of the image.
    int rows = 0;
    for (int n = 0; n < tiles.count; ++n) {
        texturePixels(tiles.tiles[static_cast<std::size_t>(n)].texture, width, height);
        EXPECT_EQ(width, 2048);
        rows += height;
    }
    EXPECT_EQ(rows, 1152);
    EXPECT_EQ(imageCache->textureMemoryBytes(), cache::textureMemoryFor(2048, 1152));
}

// A large image goes up as bands of rows, each its own texture made and
// filled in one step, over many frames: no frame pays for the whole image's
// storage. It is the placeholder until the last band is up, charged whole
// from the start, and its bands hold every row where it belongs, in order.
TEST_F(ImageCacheGlTest, ALargeImageGoesUpInBandsOverFramesAndIsDrawnWhenComplete) {
    // Already 2048 wide, so nothing is scaled and the textures can be compared byte for byte with
    // the decoded image.
    const std::string bytes = encodeTestImage(TestImageFormat::Png, 2048, 1152);
    const std::string wide = url("/strips.png");
    ASSERT_TRUE(writeTestFile(cache::cachePathFor(dir.path(), wide), bytes));
    imageCache->setUploadBudget(std::chrono::microseconds(1));
    const ImTextureID placeholder = imageCache->getPlaceholderTexture();
    imageCache->getTexture(wide);
    // Loading is over before the first frame is counted, so the frames below measure the upload
    // alone.
    ASSERT_TRUE(imageCache->waitForLoader(kWait));
    int frames = 0;
    cache::ImageTiles tiles;
    // The limit on frames ends the loop if the image never becomes Ready; the assertion after it
    // then reports that.
    while (imageCache->stateOf(wide) == State::Loading && frames < 10000) {
        imageCache->update();  // no GUI context: each call a frame
        ++frames;
        if (imageCache->stateOf(wide) == State::Loading) {
            EXPECT_EQ(imageCache->getTexture(wide), placeholder);
            EXPECT_FALSE(imageCache->imageTiles(wide, &tiles));
            // An image with only some of its bands up still counts as one waiting upload.
            EXPECT_EQ(imageCache->uploadsWaiting(), 1u);
            EXPECT_EQ(imageCache->textureMemoryBytes(), 2048u * 1152u * 4u) << "charged from its first band";
        }
    }
    ASSERT_EQ(imageCache->stateOf(wide), State::Ready);
    EXPECT_GT(frames, 10) << "went up in one frame";
    EXPECT_EQ(imageCache->uploadsWaiting(), 0u);
    EXPECT_EQ(imageCache->textureMemoryBytes(), 2048u * 1152u * 4u) << "the storage asked for, no more";
    cache::ImageResult decoded;
    // Decoded here a second time from the same bytes, as the reference for what the bands hold.
    ASSERT_TRUE(cache::decodeImageBytes(bytes, false, decoded));
    ASSERT_TRUE(imageCache->imageTiles(wide, &tiles));
    // For an image in bands, getTexture() gives only the first band; drawing the whole picture
    // takes imageTiles().
    EXPECT_EQ(imageCache->getTexture(wide), tiles.tiles[0].texture);
    std::vector<std::uint8_t> uploaded;
    int nextRow = 0;
    for (int n = 0; n < tiles.count; ++n) {
        const cache::ImageTile& tile = tiles.tiles[static_cast<std::size_t>(n)];
        SCOPED_TRACE(n);
        EXPECT_EQ(tile.firstRow, nextRow);
        // A row takes 2048 x 4 = 8,192 bytes, so 524,288 bytes allow at most 64 rows a band, and
        // 1152 rows need at least 18 bands.
        EXPECT_LE(static_cast<std::size_t>(tile.rows) * 2048 * 4, 512u << 10) << "a band is small";
        int width = 0;
        int height = 0;
        const auto band = texturePixels(tile.texture, width, height);
        EXPECT_EQ(width, 2048);
        EXPECT_EQ(height, tile.rows);
        // The rows come back without padding, so the bands joined in order have the same layout as
        // the decoded image.
        uploaded.insert(uploaded.end(), band.begin(), band.end());
        nextRow += tile.rows;
    }
    EXPECT_EQ(nextRow, 1152);
    EXPECT_GT(tiles.count, 1);
    EXPECT_TRUE(uploaded == decoded.pixels) << "rows out of place";

    // Deleted with the cache, every band.
    imageCache.reset();
    for (int n = 0; n < tiles.count; ++n) {
        EXPECT_FALSE(glIsTexture(static_cast<GLuint>(tiles.tiles[static_cast<std::size_t>(n)].texture))) << n;
    }
}

TEST_F(ImageCacheGlTest, DestructionDeletesEveryTexture) {
    server.respondByDefault(imageResponse(png));
    // The placeholder is on the list too, as the cache has to delete it like the rest.
    std::vector<GLuint> names{static_cast<GLuint>(imageCache->getPlaceholderTexture())};
    for (const char* path : {"/a.png", "/b.png", "/c.png"}) {
        imageCache->getTexture(url(path));
    }
    ASSERT_TRUE(pumpUntil(
        *imageCache, [&] { return imageCache->textureMemoryBytes() == 3 * cache::textureMemoryFor(8, 6); }));
    for (const char* path : {"/a.png", "/b.png", "/c.png"}) {
        // Asked for only after all three are up, so these are the images' own textures and not the
        // placeholder again.
        names.push_back(static_cast<GLuint>(imageCache->getTexture(url(path))));
    }
    // One more finished but never uploaded: dropped without a texture.
    imageCache->getTexture(url("/late.png"));
    // No update() follows, so this image is still waiting for its upload when the cache is
    // destroyed.
    ASSERT_TRUE(imageCache->waitForLoader(kWait));
    for (GLuint name : names) {
        // Without this check the one after the reset would also pass for names that had never been
        // textures.
        ASSERT_TRUE(glIsTexture(name));
    }

    imageCache.reset();
    // The context outlives the cache, so OpenGL can still be asked about the names.
    for (GLuint name : names) {
        EXPECT_FALSE(glIsTexture(name)) << name;
    }
}

}  // namespace
