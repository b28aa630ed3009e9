// The loader against a real HTTPS server on loopback that only the test's own
// CA vouches for, with real files in a temporary folder.
#include "cache/ImageLoader.h"

#include "cache/CachePaths.h"
#include "cache/ImageDecoding.h"
#include "support/ChildProcess.h"
#include "support/HostileServerProcess.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "support/TestHttpsServer.h"
#include "support/TestImages.h"
#include "support/TestPaths.h"
#include "support/TruncatingHttpsServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using testsupport::readFile;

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
        {base + "/a/c.png?v=3#frag", "/a/c.png?v=3"},
        {base + "/a/d.png#only", "/a/d.png"},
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

// A complete body that is no image is replaced by a small marker: the disk is
// freed, and neither this run nor a later one fetches or decodes it again.
TEST_F(ImageLoaderTest, CompleteBodyThatIsNoImageIsRememberedAsFailed) {
    ScriptedResponse html;
    html.body = "<html>maintenance</html>";
    html.contentType = "text/html";
    server.respond("GET", "/page.png", html);
    const std::string url = server.baseUrl() + "/page.png";
    EXPECT_FALSE(run(url).success);
    EXPECT_EQ(readFile(cache::cachePathFor(dir.path(), url)), ImageLoader::kRefusedMarker);

    ImageLoader nextRun{nullptr, dir.path()};
    nextRun.start();
    nextRun.submitJob(jobFor(url));
    ASSERT_TRUE(nextRun.waitForResult(kWait));
    ImageResult result;
    ASSERT_TRUE(nextRun.tryPopResult(result));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(server.requestCount(), 1u);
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

// Stopping waits for no server: downloads a stalled host holds (in the TLS
// handshake, waiting for the answer, in the middle of the body) are cancelled,
// queued jobs dropped; neither gives a result or leaves a file. The loader
// runs again after a start. The read timeout is the program's 30 s: only the
// cancel can end these in time.
TEST_F(ImageLoaderTest, StopCancelsDownloadsAStalledHostHoldsAndDropsQueuedOnes) {
    struct Case {
        const char* name;
        std::string behaviour;
        std::string seen;  // the server line that shows a download under way
    };
    const Case cases[] = {
        {"TLS handshake never answered", "stall,at=handshake", "ACCEPTED"},
        {"request read, no answer", "stall,at=request", "REQUEST "},
        {"part of the body, then nothing", "stall,at=body,sent=100,bytes=5000,type=image/png", "REQUEST "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HostileServerProcess stalled;
        ASSERT_TRUE(stalled.start({}, c.behaviour)) << stalled.lastError();
        // Nothing turns slow here, so the queued jobs keep waiting.
        loader.setTestOptions({stalled.caFile(), std::chrono::seconds(10), std::chrono::seconds(30),
                               std::chrono::seconds(30), std::chrono::minutes(5)});
        loader.start();
        // Two downloads from one host run at once; the others wait.
        for (int i = 0; i < 4; ++i) {
            loader.submitJob(jobFor(stalled.baseUrl() + "/s" + std::to_string(i) + ".png"));
        }
        ASSERT_TRUE(stalled.waitForLines(c.seen, 2)) << stalled.log();

        const auto stopping = std::chrono::steady_clock::now();
        loader.stop();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - stopping;
        std::cout << "[ figures  ] " << c.name << ": stop returned in " << took.count() << " ms\n";
        EXPECT_LT(took, std::chrono::seconds(5)) << "stop waited for the server";
        EXPECT_EQ(loader.resultCount(), 0u);
        EXPECT_EQ(stalled.lines("ACCEPTED").size(), 2u) << "queued jobs never connect";
        EXPECT_EQ(filesUnder(dir.path()), std::vector<std::filesystem::path>{});
    }

    server.respondByDefault(imageResponse(png));
    loader.setTestOptions({TestHttpsServer::caBundle(), std::chrono::seconds(5), std::chrono::seconds(5)});
    loader.start();
    EXPECT_TRUE(run(server.baseUrl() + "/after.png").success);
}

// An entry at a cache name that is no regular file (planted, or left by
// another program) is never read through and never read at all: the image
// is downloaded again and replaces it, and the next run decodes the new file.
TEST_F(ImageLoaderTest, EntriesThatAreNoRegularFileAreReplaced) {
    server.respondByDefault(imageResponse(png));
    const std::filesystem::path elsewhere = dir.path() / "elsewhere.png";
    const std::string outsideImage = encodeTestImage(TestImageFormat::Png, 3, 3);
    ASSERT_TRUE(writeTestFile(elsewhere, outsideImage));
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path&)> plant;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::filesystem::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; }},
        {"a link to an image elsewhere",
         [&](const std::filesystem::path& at) { return ::symlink(elsewhere.c_str(), at.c_str()) == 0; }},
        {"a link to nothing",
         [](const std::filesystem::path& at) { return ::symlink("/nonexistent", at.c_str()) == 0; }},
        {"a link to a FIFO",
         [&](const std::filesystem::path& at) {
             const std::filesystem::path fifo = dir.path() / "outside.fifo";
             return ::mkfifo(fifo.c_str(), 0600) == 0 && ::symlink(fifo.c_str(), at.c_str()) == 0;
         }},
        {"an empty folder", [](const std::filesystem::path& at) { return ::mkdir(at.c_str(), 0700) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = server.baseUrl() + "/planted/" + std::to_string(&c - cases) + ".png";
        const std::filesystem::path entry = cache::cachePathFor(dir.path(), url);
        std::filesystem::create_directories(entry.parent_path());
        ASSERT_TRUE(c.plant(entry));
        const std::size_t requests = server.requestCount();
        const ImageResult downloaded = run(url);
        EXPECT_TRUE(downloaded.success);
        EXPECT_EQ(downloaded.width, 8) << "the server's image, not the one behind a link";
        EXPECT_EQ(server.requestCount(), requests + 1);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(entry)));
        EXPECT_TRUE(run(url).success);
        EXPECT_EQ(server.requestCount(), requests + 1) << "the new file is used";
    }
    EXPECT_EQ(readFile(elsewhere), outsideImage);
}

// The peak resident size of this process since the last reset, in kB.
long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return !clear.fail();
}

// Files whose header claims a huge size, or whose format has no header check,
// are refused before a pixel is decoded: quickly and without the memory the
// claimed size would take. The file is replaced by the refusal marker.
TEST_F(ImageLoaderTest, DecompressionBombsAreRefusedBeforeDecoding) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"png30000.png", encodePngClaiming(30000, 30000)}, {"png16384.png", encodePngClaiming(16384, 16384)},
        {"png8192.png", encodePngClaiming(8192, 8192)},    {"svg23000.svg", encodeSvg(23000, 23000)},
        {"svg23000.bin", encodeSvg(23000, 23000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = server.baseUrl() + "/bombs/" + c.name;
        ASSERT_TRUE(writeTestFile(cache::cachePathFor(dir.path(), url), c.bytes));
        const bool reset = resetPeakResident();
        const long before = peakResidentKb();
        const auto start = std::chrono::steady_clock::now();
        const ImageResult result = run(url);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        const long grown = peakResidentKb() - before;
        EXPECT_FALSE(result.success);
        EXPECT_EQ(readFile(cache::cachePathFor(dir.path(), url)), ImageLoader::kRefusedMarker);
        std::cout << "[ figures  ] " << c.name << " (" << c.bytes.size() << " bytes): refused in "
                  << took.count() << " ms, peak resident grew by " << grown << " kB\n";
        if (reset) {
            EXPECT_LT(grown, 8 * 1024) << "the process grew by more than a few MB";
        }
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// A downloaded bomb is refused the same way and not fetched again.
TEST_F(ImageLoaderTest, DownloadedBombIsRefusedAndNotFetchedAgain) {
    server.respond("GET", "/bomb.png", imageResponse(encodePngClaiming(30000, 30000)));
    const std::string url = server.baseUrl() + "/bomb.png";
    EXPECT_FALSE(run(url).success);
    EXPECT_FALSE(run(url).success);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(readFile(cache::cachePathFor(dir.path(), url)), ImageLoader::kRefusedMarker);
}

TEST_F(ImageLoaderTest, BodyAboveTheImageCapIsNotSaved) {
    std::string big = png;
    big.resize(cache::kMaxImageFileBytes + 1, '\0');
    server.respond("GET", "/big.png", imageResponse(big));
    const std::string url = server.baseUrl() + "/big.png";
    EXPECT_FALSE(run(url).success);
    EXPECT_EQ(filesUnder(dir.path()), std::vector<std::filesystem::path>{});
}

// Clients are kept for the servers used last, not for every server ever used.
TEST_F(ImageLoaderTest, KeepsFewTlsClientsOpen) {
    std::vector<std::unique_ptr<TestHttpsServer>> servers;
    for (int i = 0; i < 7; ++i) {
        servers.push_back(std::make_unique<TestHttpsServer>());
        servers.back()->respondByDefault(imageResponse(png));
        EXPECT_TRUE(run(servers.back()->baseUrl() + "/a.png").success);
    }
    EXPECT_LE(loader.openClientCount(), cache::kMaxIdleClients);
    // Used again, the pool stays within its bound.
    EXPECT_TRUE(run(servers.back()->baseUrl() + "/b.png").success);
    EXPECT_LE(loader.openClientCount(), cache::kMaxIdleClients);
    loader.stop();
    EXPECT_EQ(loader.openClientCount(), 0u) << "stopping closes them";
}

// Images a server drips byte by byte, each within the read timeout, do not
// keep that server's other images waiting: a download that has run for a
// while no longer holds a place, and each drip ends at the deadline without
// leaving a file.
TEST_F(ImageLoaderTest, DrippingImagesEndAtTheDeadlineAndHoldUpNoOthers) {
    testsupport::HostileServerProcess host;
    ASSERT_TRUE(
        host.start({{"/drip/*", "drip,from=body,interval_ms=1000,bytes=100,type=image/png"},
                    {"/ok/*", "body,type=image/png,text=" + testsupport::HostileServerProcess::encode(png)}}))
        << host.lastError();
    const auto deadline = std::chrono::seconds(4);
    loader.setTestOptions({host.caFile(), std::chrono::seconds(5), std::chrono::seconds(30), deadline,
                           std::chrono::milliseconds(300)});
    std::set<std::string> dripping, healthy;
    for (int i = 0; i < 4; ++i) {
        dripping.insert(host.baseUrl() + "/drip/" + std::to_string(i) + ".png");
        healthy.insert(host.baseUrl() + "/ok/" + std::to_string(i) + ".png");
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& url : dripping) {
        loader.submitJob(jobFor(url));
    }
    for (const std::string& url : healthy) {
        loader.submitJob(jobFor(url));
    }
    std::vector<ImageResult> results;
    std::chrono::duration<double> healthyDone{0}, drippingDone{0};
    while (results.size() < dripping.size() + healthy.size()) {
        ASSERT_TRUE(loader.waitForResult(kWait)) << results.size() << " results\n" << host.log();
        ImageResult result;
        ASSERT_TRUE(loader.tryPopResult(result));
        (healthy.count(result.url) ? healthyDone : drippingDone) = std::chrono::steady_clock::now() - start;
        results.push_back(std::move(result));
    }
    std::cout << "[ figures  ] four images dripping from the server: its other four images in "
              << healthyDone.count() << " s, the dripping ones failed after " << drippingDone.count()
              << " s\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(results[i].url);
        // The healthy images come first, whole; the dripping ones fail.
        EXPECT_EQ(healthy.count(results[i].url), i < healthy.size() ? 1u : 0u);
        EXPECT_EQ(results[i].success, i < healthy.size());
    }
    for (const std::string& url : dripping) {
        EXPECT_FALSE(std::filesystem::exists(cache::cachePathFor(dir.path(), url))) << url;
    }
    EXPECT_EQ(filesUnder(dir.path()).size(), healthy.size()) << "no temporary file is left";
}

#ifdef ORBALUNE_HAS_STALLING_SERVER
// Images from a server that accepts connections but never answers do not
// hold up the images of another server queued after them.
TEST_F(ImageLoaderTest, StalledHostDoesNotHoldUpOthers) {
    TempDir logs;
    ChildProcess stalling(testsupport::stallingServer(), {}, {}, (logs.path() / "stalling.log").string());
    ASSERT_TRUE(stalling.waitForLog("\n", std::chrono::seconds(10))) << stalling.log();
    int stalledPort = 0;
    ASSERT_EQ(std::sscanf(stalling.log().c_str(), "PORT %d", &stalledPort), 1) << stalling.log();

    server.respondByDefault(imageResponse(png));
    for (int i = 0; i < 4; ++i) {
        loader.submitJob(
            jobFor("https://localhost:" + std::to_string(stalledPort) + "/s" + std::to_string(i) + ".png"));
    }
    std::set<std::string> healthy;
    for (int i = 0; i < 6; ++i) {
        healthy.insert(server.baseUrl() + "/h" + std::to_string(i) + ".png");
    }
    for (const std::string& url : healthy) {
        loader.submitJob(jobFor(url));
    }
    for (std::size_t i = 0; i < healthy.size(); ++i) {
        ASSERT_TRUE(loader.waitForResult(kWait));
        ImageResult result;
        ASSERT_TRUE(loader.tryPopResult(result));
        EXPECT_TRUE(healthy.count(result.url) == 1 && result.success) << "result " << i << ": " << result.url;
    }
    // Ends the stalled connections, so that stopping does not wait for their timeouts.
    stalling.signal(SIGKILL);
    stalling.wait(std::chrono::seconds(10));
}
#endif

}  // namespace
