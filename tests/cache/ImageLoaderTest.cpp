// The loader against a real HTTPS server on loopback that only the test's own
// CA vouches for, with real files in a temporary folder.
#include "cache/ImageLoader.h"

#include "cache/CachePaths.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"
#include "support/TestImages.h"
#include "support/TruncatingHttpsServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using cache::ImageJob;
using cache::ImageLoader;
using cache::ImageResult;
using testsupport::ScriptedResponse;
using testsupport::TestCertificates;
using testsupport::TestHttpsServer;

constexpr std::chrono::seconds kWait{20};

ScriptedResponse imageResponse(const std::string& bytes) {
    ScriptedResponse response;
    response.body = bytes;
    response.contentType = "image/png";
    return response;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every regular file under the folder, temporary files included.
std::vector<std::filesystem::path> filesUnder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(folder)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    return files;
}

class ImageLoaderTest : public testing::Test {
protected:
    void SetUp() override {
        loader.setTestOptions(
            {TestHttpsServer::caBundle(), std::chrono::seconds(5), std::chrono::seconds(5)});
        loader.start();
    }

    ImageJob jobFor(const std::string& url) const {
        const std::u8string path = cache::cachePathFor(dir.path(), url).u8string();
        return ImageJob{url, std::string(path.begin(), path.end())};
    }

    ImageResult run(const std::string& url) {
        loader.submitJob(jobFor(url));
        ImageResult result;
        EXPECT_TRUE(loader.waitForResult(kWait)) << url;
        EXPECT_TRUE(loader.tryPopResult(result)) << url;
        EXPECT_EQ(result.url, url);
        return result;
    }

    TempDir dir;
    TestHttpsServer server;
    ImageLoader loader{nullptr, dir.path()};
    const std::string png = encodeTestImage(TestImageFormat::Png, 8, 6);
};

TEST_F(ImageLoaderTest, DownloadsIntoTheCacheFileAndDecodes) {
    server.respond("GET", "/img/cover.png", imageResponse(png));
    const std::string url = server.baseUrl() + "/img/cover.png";

    const ImageResult result = run(url);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.width, 8);
    EXPECT_EQ(result.height, 6);
    EXPECT_EQ(result.pixels.size(), 8u * 6u * 4u);

    const auto path = cache::cachePathFor(dir.path(), url);
    EXPECT_EQ(readFile(path), png);
    EXPECT_EQ(filesUnder(dir.path()), std::vector<std::filesystem::path>{path})
        << "no temporary file is left";
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/img/cover.png");
}

TEST_F(ImageLoaderTest, RequestTargets) {
    server.respondByDefault(imageResponse(png));
    const std::string base = "https://localhost:" + std::to_string(server.port());
    struct Case {
        std::string url;
        const char* target;
    };
    const Case cases[] = {
        {base, "/"},
        {base + "/a/b.png?size=large&v=2", "/a/b.png?size=large&v=2"},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        EXPECT_TRUE(run(c.url).success) << c.url;
        ASSERT_EQ(server.requestCount(), 1u) << c.url;
        EXPECT_EQ(server.requests()[0].target, c.target) << c.url;
    }
}

TEST_F(ImageLoaderTest, VeryLongUrlFailsQuietly) {
    // Far beyond what any server takes: the request fails, the thread lives.
    const std::string url = server.baseUrl() + "/" + std::string(512 * 1024, 'a') + ".png";
    EXPECT_FALSE(run(url).success);
    server.respond("GET", "/fine.png", imageResponse(png));
    EXPECT_TRUE(run(server.baseUrl() + "/fine.png").success);
}

TEST_F(ImageLoaderTest, ExistingFileIsDecodedWithoutAnyRequest) {
    const std::string url = server.baseUrl() + "/img/cached.png";
    ASSERT_TRUE(writeTestFile(cache::cachePathFor(dir.path(), url), png));
    EXPECT_TRUE(run(url).success);

    // A complete file that cannot be decoded is not fetched again either.
    const std::string broken = server.baseUrl() + "/img/broken.png";
    ASSERT_TRUE(writeTestFile(cache::cachePathFor(dir.path(), broken), "not an image"));
    EXPECT_FALSE(run(broken).success);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ImageLoaderTest, FailuresLeaveNoCacheFile) {
    ScriptedResponse missing;
    missing.status = 404;
    missing.body = "gone";
    server.respond("GET", "/missing.png", missing);
    ScriptedResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "/img.png"}};
    server.respond("GET", "/moved.png", redirect);

    testsupport::TruncatingHttpsServer truncating(png);
    TestHttpsServer untrusted(TestCertificates::shared().selfSigned());
    untrusted.respondByDefault(imageResponse(png));
    int closedPort = 0;
    {
        TestHttpsServer closed;
        closedPort = closed.port();
    }
    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"status 404", server.baseUrl() + "/missing.png"},
        {"redirect not followed", server.baseUrl() + "/moved.png"},
        {"body cut off", truncating.baseUrl() + "/cut.png"},
        {"untrusted certificate", "https://localhost:" + std::to_string(untrusted.port()) + "/a.png"},
        {"connection refused", "https://127.0.0.1:" + std::to_string(closedPort) + "/a.png"},
        {"not an http URL", "ftp://localhost/a.png"},
        {"no host", "https:///a.png"},
        {"port out of range", "https://localhost:99999999999/a.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageResult result = run(c.url);
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.pixels.empty());
        EXPECT_EQ(result.width, 0);
        EXPECT_EQ(result.height, 0);
        EXPECT_EQ(filesUnder(dir.path()), std::vector<std::filesystem::path>{});
    }
    EXPECT_EQ(untrusted.requestCount(), 0u);
    EXPECT_EQ(truncating.requestCount(), 1u);

    // The thread survives every failure.
    server.respond("GET", "/fine.png", imageResponse(png));
    EXPECT_TRUE(run(server.baseUrl() + "/fine.png").success);
}

TEST_F(ImageLoaderTest, CompleteBodyThatIsNoImageStaysOnDiskAndFails) {
    ScriptedResponse html;
    html.body = "<html>maintenance</html>";
    html.contentType = "text/html";
    server.respond("GET", "/page.png", html);
    const std::string url = server.baseUrl() + "/page.png";
    EXPECT_FALSE(run(url).success);
    EXPECT_EQ(readFile(cache::cachePathFor(dir.path(), url)), html.body);
}

// A write that fails half-way (here: the file size limit standing in for a
// full disk) must not leave the partial body under the cache file's name,
// where every later run would trust it.
TEST_F(ImageLoaderTest, FailedWriteLeavesNoPartialFile) {
    server.respond("GET", "/big.png", imageResponse(std::string(256 * 1024, 'x')));
    const std::string url = server.baseUrl() + "/big.png";

    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 16 * 1024;
    auto* previousHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const ImageResult result = run(url);
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(result.success);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(filesUnder(dir.path()), std::vector<std::filesystem::path>{});
}

TEST_F(ImageLoaderTest, StopFinishesTheRunningJobAndDropsQueuedOnes) {
    ScriptedResponse held = imageResponse(png);
    held.hold = true;
    server.respondByDefault(held);
    loader.submitJob(jobFor(server.baseUrl() + "/running.png"));
    ASSERT_TRUE(server.waitForHeld(1));
    loader.submitJob(jobFor(server.baseUrl() + "/queued1.png"));
    loader.submitJob(jobFor(server.baseUrl() + "/queued2.png"));

    std::thread stopper([&] { loader.stop(); });
    while (loader.isRunning()) {
        std::this_thread::yield();
    }
    server.release();
    stopper.join();

    ImageResult result;
    ASSERT_TRUE(loader.tryPopResult(result));
    EXPECT_EQ(result.url, server.baseUrl() + "/running.png");
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(loader.tryPopResult(result)) << "queued jobs produce no result";
    EXPECT_EQ(server.requestCount(), 1u);
    loader.stop();  // a second stop does nothing
}

}  // namespace
