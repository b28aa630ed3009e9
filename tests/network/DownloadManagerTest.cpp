// Build file downloads against real HTTPS servers on loopback (in this
// process, and a file server of its own process for what a hostile or broken
// server does): progress, completion, names that never overwrite, size
// limits, failed requests, cancel and shutdown, server-given names, and
// pause and resume with range requests.
#include "network/DownloadManager.h"
#include "network/DownloadNaming.h"
#include "network/DownloadStateFile.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using testsupport::folderContents;
using testsupport::readFile;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using network::DownloadManager;
using network::DownloadNaming;
using network::DownloadState;
using network::DownloadStateFile;
using network::DownloadStatus;

// Serves "/files/<name>" with a fixed body, and "/stream/<name>" with the
// same body of which the second half waits until release().
class FileServer {
public:
    // The routes are registered and the port is bound before the listening thread starts, so the
    // handlers and url() see finished state. The handlers capture this, so a FileServer must stay
    // where it was built.
    explicit FileServer(std::string content) : body(std::move(content)) {
        const auto& certificate = testsupport::TestCertificates::shared().localhost();
        server =
            std::make_unique<httplib::SSLServer>(certificate.certPath.c_str(), certificate.keyPath.c_str());
        server->Get("/files/.*", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/octet-stream");
        });
        server->Get("/stream/.*", [this](const httplib::Request&, httplib::Response& response) {
            // httplib calls the provider again with the offset reached so far until body.size()
            // bytes are out. For the fixture's body of 300003 bytes, the first call has offset 0
            // and writes 150001 bytes; the second has offset 150001, which is no longer below
            // half, so it waits at the gate and then writes the remaining 150002.
            response.set_content_provider(body.size(), "application/octet-stream",
                                          [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              const std::size_t half = body.size() / 2;
                                              if (offset < half) {
                                                  return sink.write(body.data(), half);
                                              }
                                              std::unique_lock<std::mutex> lock(gateMutex);
                                              // The predicate also covers a release() or a
                                              // shutdown that came before the handler got here, so
                                              // no notification can be missed. Without the
                                              // stopping part, a test that leaves the gate closed
                                              // would keep this server thread waiting in the
                                              // destructor.
                                              gate.wait(lock, [this] { return open || stopping; });
                                              // Returning false makes httplib give up the response
                                              // instead of calling the provider again, so the
                                              // server can wind down with the body half sent.
                                              if (stopping) {
                                                  return false;
                                              }
                                              return sink.write(body.data() + offset, body.size() - offset);
                                          });
        });
        // Port 0 is replaced by one the system picks, so test programs running side by side do not
        // collide. It is set before the thread starts and not changed later, which lets url() read
        // it without a lock.
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        // A test may send its first request, or destroy the server, as soon as the constructor
        // returns; both need a server that is already running.
        server->wait_until_ready();
    }

    // The order matters: handlers waiting at the gate are woken first, because the listening
    // thread cannot finish while one of them is still blocked, and join() would then hang.
    ~FileServer() {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            stopping = true;
        }
        gate.notify_all();
        server->stop();
        thread.join();
    }

    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port) + path;
    }

    // Opens the gate for good: later "/stream/" requests to the same server get their whole body
    // without waiting. The flag is set under the mutex so that a handler between its check and its
    // wait does not miss the wake-up.
    void release() {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
        }
        gate.notify_all();
    }

    // Public so that tests can compare saved files with it. It is const, so the server's threads
    // and the test read it without a lock.
    const std::string body;

private:
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false;      // guarded by gateMutex
    bool stopping = false;  // guarded by gateMutex
};

// Gives each test an empty folder, a server in this process and a manager that writes into the
// folder. The members depend on their order: downloads is built last, from folder's path, and
// destroyed first, while the server and the folder still exist.
class DownloadManagerTest : public testing::Test {
protected:
    // The body is 300003 bytes long, the number that appears in the size mismatch message below.
    // Its different last three bytes make a file that lost its tail compare unequal even if its
    // length were right.
    DownloadManagerTest() : server(std::string(300000, 'x') + "end"), downloads(settingsFor(folder.path())) {}

    // The manager has to be given the test CA, since the servers' certificates are not signed by
    // one the system knows. Tests that need a state file, a fallback folder, a limit or a wake
    // callback add it to the returned copy.
    static DownloadManager::Settings settingsFor(const fs::path& directory) {
        DownloadManager::Settings settings;
        settings.directory = directory;
        settings.transfer.caBundle = testsupport::TestCertificates::shared().caCertPath();
        return settings;
    }

    // Polls until the condition holds; false after ten seconds.
    static bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The condition is tried before the clock is looked at, so it runs at least once. Callers
        // often let it fill a status variable; after a true result that variable holds the very
        // snapshot that met the condition.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Waits until the row's download is no longer running.
    DownloadStatus waitFinished(const std::string& key) {
        DownloadStatus status;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Whatever is neither Running nor Queued counts as finished, Paused and Failed
            // included, so callers still have to check the state. A row that does not exist yet is
            // polled for like a running one.
            if (downloads.status(key, &status) && status.state != DownloadState::Running &&
                status.state != DownloadState::Queued) {
                return status;
            }
            std::this_thread::sleep_for(1ms);
        }
        // ADD_FAILURE records the timeout and goes on, because the ASSERT macros cannot be used in
        // a function that returns a value. The caller gets the last status seen, or a default one
        // if the row never appeared.
        ADD_FAILURE() << "download of " << key << " did not finish";
        return status;
    }

    // Signed, to match the byte counts in DownloadStatus and the expected size that start() takes.
    std::int64_t size() const { return static_cast<std::int64_t>(server.body.size()); }

    TempDir folder;
    FileServer server;
    DownloadManager downloads;
};

// The closed gate makes the middle of a transfer a steady state: the test can look at the row and
// the folder at leisure, then let the rest through with release().
TEST_F(DownloadManagerTest, ShowsProgressThenSavesTheWholeFile) {
    const std::string url = server.url("/stream/game.zip");
    ASSERT_TRUE(downloads.start(url, url, "game.zip", size()));
    EXPECT_FALSE(downloads.start(url, url, "game.zip", size())) << "one download per row at a time";

    DownloadStatus status;
    // The wait accepts half or more, while the check after it demands exactly half. That is no
    // race: the server sends 150001 bytes and holds back the others, so the count cannot move on
    // until release().
    ASSERT_TRUE(waitUntil([&] { return downloads.status(url, &status) && status.received >= size() / 2; }));
    EXPECT_EQ(status.state, DownloadState::Running);
    EXPECT_EQ(status.received, size() / 2);
    EXPECT_EQ(status.total, size());
    EXPECT_FALSE(fs::exists(folder.path() / "game.zip")) << "only the temporary file exists while running";

    server.release();
    status = waitFinished(url);
    ASSERT_EQ(status.state, DownloadState::Done) << status.message;
    EXPECT_EQ(status.path, folder.path() / "game.zip");
    EXPECT_EQ(readFile(status.path), server.body);
    // The whole listing is compared, so a temporary file left beside the finished one would fail
    // the test as well.
    EXPECT_EQ(folderContents(folder.path()), std::vector<std::string>{"game.zip"});
}

TEST_F(DownloadManagerTest, NeverOverwritesAnExistingFile) {
    // The unnamed stream is closed at the end of the statement, so the file is complete on disk
    // before the download starts.
    std::ofstream(folder.path() / "game.zip") << "mine";
    std::ofstream(folder.path() / "game (2).zip") << "mine too";
    const std::string url = server.url("/files/game.zip");
    ASSERT_TRUE(downloads.start(url, url, "game.zip", std::nullopt));
    const DownloadStatus status = waitFinished(url);
    ASSERT_EQ(status.state, DownloadState::Done) << status.message;
    // "game.zip" is taken and so is the first numbered name, "game (2).zip", so the search goes on
    // to 3. The two existing files are read back afterwards to show that neither was touched.
    EXPECT_EQ(status.path, folder.path() / "game (3).zip");
    EXPECT_EQ(readFile(folder.path() / "game.zip"), "mine");
    EXPECT_EQ(readFile(folder.path() / "game (2).zip"), "mine too");
    EXPECT_EQ(readFile(status.path), server.body);
}

// Both downloads are accepted by start() and fail once the server answers: the first because the
// announced 300003 bytes differ from the expected 1000, the second because the server has no route
// for "/missing/" and replies 404. An empty name is no reason for start() to refuse.
TEST_F(DownloadManagerTest, FailuresRemoveTheTemporaryFile) {
    struct Case {
        const char* path;
        std::optional<std::int64_t> expected;
        const char* message;
    };
    const Case cases[] = {
        {"/files/short.bin", 1000, "Size mismatch: expected 1000 bytes, the server announced 300003 bytes"},
        {"/missing/file.bin", std::nullopt, "Download failed: HTTP status 404"},
    };
    for (const Case& c : cases) {
        const std::string url = server.url(c.path);
        ASSERT_TRUE(downloads.start(url, url, "", c.expected)) << c.path;
        const DownloadStatus status = waitFinished(url);
        EXPECT_EQ(status.state, DownloadState::Failed) << c.path;
        EXPECT_EQ(status.message, c.message);
    }
    EXPECT_TRUE(folderContents(folder.path()).empty());
}

// The failure names the folder it could not write and the fallback folder
// takes the file at one word; once the folder is fixed, the next run does
// not show that old failure.
TEST_F(DownloadManagerTest, AFolderThatCannotHoldFilesIsNamedAndForgottenOnTheNextRun) {
    // A plain file where the folder should be.
    const fs::path notAFolder = folder.path() / "downloads";
    std::ofstream(notAFolder) << "x";
    TempDir state;
    DownloadManager::Settings settings = settingsFor(notAFolder);
    settings.stateFile = state.path() / "downloads.json";
    settings.fallbackDirectory = folder.path() / "fallback";
    // Declared before both managers, since the callback holds a reference to it and must not
    // outlive it. It is atomic so that the callback may run on another thread than the one that
    // polls it.
    std::atomic<int> wakes{0};
    settings.wake = [&wakes] { ++wakes; };
    const std::string url = server.url("/files/a.bin");
    {
        // The inner scope ends this manager before the folder is repaired and before the next one
        // opens the same state file, as two runs of the program would follow each other.
        DownloadManager blocked(settings);
        ASSERT_TRUE(blocked.start(url, url, "a.bin", std::nullopt));
        DownloadStatus status;
        ASSERT_TRUE(
            waitUntil([&] { return blocked.status(url, &status) && status.state == DownloadState::Failed; }));
        // The tail of the message is the system's text for ENOTDIR, which is what creating a file
        // below a plain file gives.
        EXPECT_EQ(status.message, "Cannot create file in " + notAFolder.string() + ": Not a directory");
        EXPECT_TRUE(status.folderRefused);
        ASSERT_TRUE(waitUntil([&] { return wakes >= 2; })) << "running, then failed: " << wakes;
        // A failure of another kind is not offered the fallback.
        const std::string refused = server.url("/files/b.bin");
        // The name ".." is refused in start() itself and leaves a failed row, but one whose
        // failure has nothing to do with the folder. retryInFallback() must therefore turn it
        // down, unlike the row above with folderRefused set.
        EXPECT_FALSE(blocked.start(refused, refused, "..", std::nullopt));
        EXPECT_FALSE(blocked.retryInFallback(refused));

        ASSERT_TRUE(blocked.retryInFallback(url));
        ASSERT_TRUE(waitUntil([&] {
            return blocked.status(url, &status) && status.state == DownloadState::Done;
        })) << status.message;
        // The test does not create the fallback folder, so finding the file there also shows that
        // the manager makes the folder when it is needed.
        EXPECT_EQ(status.path, settings.fallbackDirectory / "a.bin");
        EXPECT_TRUE(status.inFallback);
        EXPECT_FALSE(status.folderRefused);
        EXPECT_FALSE(blocked.retryInFallback(url)) << "nothing left to retry";
        // Drops the finished rows before this manager goes, so the state file gives the next one
        // no row for this url; the check after the reload relies on it.
        blocked.clearFinished();
    }
    fs::remove(notAFolder);
    fs::create_directory(notAFolder);
    DownloadManager fixed(settings);
    // The state file is read in the background, so without this wait the missing row below could
    // just mean that the rows had not been read yet.
    fixed.waitUntilLoaded();
    DownloadStatus status;
    EXPECT_FALSE(fixed.status(url, &status)) << status.message;
    ASSERT_TRUE(fixed.start(url, url, "a.bin", std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return fixed.status(url, &status) && status.state == DownloadState::Done; }))
        << status.message;
}

// The gate stays closed throughout, so the transfer cannot end by itself: the cancel has to
// interrupt a connection on which no data is arriving.
TEST_F(DownloadManagerTest, CancelStopsAWaitingDownloadAndLeavesNothing) {
    const std::string url = server.url("/stream/game.zip");
    ASSERT_TRUE(downloads.start(url, url, "game.zip", size()));
    DownloadStatus status;
    // Waiting for the first bytes makes sure that the cancel meets a transfer in the middle of its
    // body, when there is something on disk to clean up.
    ASSERT_TRUE(waitUntil([&] { return downloads.status(url, &status) && status.received > 0; }));
    downloads.cancel(url);
    status = waitFinished(url);
    EXPECT_EQ(status.state, DownloadState::Cancelled);
    EXPECT_EQ(status.message, "Download cancelled");
    EXPECT_TRUE(folderContents(folder.path()).empty());
}

// With the gate closed, both transfers are stuck halfway when cancelAll() comes. In ResumeTest,
// where the settings name a state file and the peer sends an ETag, the same call leaves the row
// paused with its bytes kept.
TEST_F(DownloadManagerTest, ShutdownCancelsEveryDownloadWithoutPartialFiles) {
    const std::string first = server.url("/stream/one.zip");
    const std::string second = server.url("/stream/two.zip");
    ASSERT_TRUE(downloads.start(first, first, "one.zip", size()));
    ASSERT_TRUE(downloads.start(second, second, "two.zip", size()));
    DownloadStatus a;
    DownloadStatus b;
    ASSERT_TRUE(waitUntil([&] {
        return downloads.status(first, &a) && a.received > 0 && downloads.status(second, &b) &&
               b.received > 0;
    }));
    EXPECT_EQ(downloads.runningCount(), 2);
    downloads.cancelAll();
    // Checked at once, without polling: cancelAll() has to return after the transfers have ended,
    // not merely after asking them to. The folder check below depends on that too.
    EXPECT_EQ(downloads.runningCount(), 0);
    EXPECT_TRUE(folderContents(folder.path()).empty());
    const std::string later = server.url("/files/three.zip");
    // cancelAll() is final for a manager: it takes no new downloads afterwards, so one started
    // late in a shutdown cannot slip through.
    EXPECT_FALSE(downloads.start(later, later, "three.zip", std::nullopt));
}

// "../../evil.sh" still has a usable last part and is saved as "evil.sh" inside the folder; ".."
// has none, so start() returns false. The refusal still leaves a failed row under the key, which
// is how its reason can be shown.
TEST_F(DownloadManagerTest, HostileNamesStayInTheFolderOrAreRefused) {
    const std::string escaping = server.url("/files/a");
    ASSERT_TRUE(downloads.start(escaping, escaping, "../../evil.sh", std::nullopt));
    EXPECT_EQ(waitFinished(escaping).path, folder.path() / "evil.sh");

    const std::string dots = server.url("/files/b");
    EXPECT_FALSE(downloads.start(dots, dots, "..", std::nullopt));
    DownloadStatus status;
    ASSERT_TRUE(downloads.status(dots, &status));
    EXPECT_EQ(status.state, DownloadState::Failed);
    EXPECT_EQ(status.message, "Refused file name");
    EXPECT_EQ(folderContents(folder.path()), std::vector<std::string>{"evil.sh"});
}

TEST(DownloadManagerNamesTest, KeepsOnlyTheLastPathComponent) {
    // An empty result means that no usable name is left. Both "/" and "\\" separate parts,
    // whatever the platform, so "C:\\Windows\\evil.exe" gives "evil.exe", and "folder/" ends in an
    // empty part. The row with the NUL byte passes its length, 3, because a plain literal would
    // stop at "a" and test something else.
    const std::pair<std::string, std::string> cases[] = {
        {"game.zip", "game.zip"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Windows\\evil.exe", "evil.exe"},
        {"/absolute/name.tar.gz", "name.tar.gz"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"dir/..", ""},
        {"folder/", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(DownloadNaming::safeFileName(given), expected) << given;
    }
}

TEST(DownloadManagerNamesTest, NumbersFreeNamesBeforeTheExtension) {
    const fs::path folder = "/downloads";
    // The last argument is the number of the try: 1 gives the name unchanged, and from 2 on the
    // number is added in brackets.
    EXPECT_EQ(DownloadNaming::freePath(folder, "game.zip", 1), folder / "game.zip");
    // The number goes before the whole extension: a compressed tar's two
    // parts, else the last dot's; a version's dots and a dotfile's leading
    // dot are no extension.
    const struct {
        const char* name;
        const char* second;
    } cases[] = {
        {"starfall-odyssey-1.0.0.tar.gz", "starfall-odyssey-1.0.0 (2).tar.gz"},
        {"game.tar.gz", "game (2).tar.gz"},
        {"game-2.1.tar.xz", "game-2.1 (2).tar.xz"},
        {"game-2.1.tar.bz2", "game-2.1 (2).tar.bz2"},
        {"game-2.1.tar.zst", "game-2.1 (2).tar.zst"},
        {"starfall-odyssey-1.0.0.zip", "starfall-odyssey-1.0.0 (2).zip"},
        {"my.game.v2.AppImage", "my.game.v2 (2).AppImage"},
        {"backup.tar.old.gz", "backup.tar.old (2).gz"},
        {"README", "README (2)"},
        {".config", ".config (2)"},
        {".hidden.tar.gz", ".hidden (2).tar.gz"},
    };
    // In "backup.tar.old.gz" the ".tar" does not stand right before the last extension, so ".gz"
    // alone moves behind the number. In ".hidden.tar.gz" the leading dot belongs to the name,
    // which leaves ".hidden" and ".tar.gz".
    for (const auto& c : cases) {
        EXPECT_EQ(DownloadNaming::freePath(folder, c.name, 2), folder / c.second) << c.name;
    }
    EXPECT_EQ(DownloadNaming::freePath(folder, "README", 3), folder / "README (3)");
}

// The file server of tests/support/peers/DownloadTestPeer.cpp, in a process of
// its own.
class FileServerProcess {
public:
    // The child picks its port itself and reports it in its log, so the constructor has to wait
    // for that line before a URL can be built. If the line does not come within ten seconds, port
    // stays 0.
    explicit FileServerProcess(const fs::path& logFolder)
        : process(testsupport::downloadTestPeer(),
                  {"serve", testsupport::TestCertificates::shared().localhost().certPath,
                   testsupport::TestCertificates::shared().localhost().keyPath},
                  {}, (logFolder / "server.log").string()) {
        if (process.waitForLog("LISTENING ", 10s)) {
            const std::string log = process.log();
            // "LISTENING " is ten characters long, so atoi starts at the first digit and stops at
            // the end of the number: "LISTENING 40123" gives 40123. The wait above guarantees that
            // find() succeeds.
            port = std::atoi(log.c_str() + log.find("LISTENING ") + 10);
        }
    }

    // A constructor cannot end a test with ASSERT, so each test that uses the peer checks this
    // first and prints the log if the start failed.
    bool ready() const { return port > 0; }
    std::string url(const std::string& pathAndQuery) const {
        return "https://localhost:" + std::to_string(port) + pathAndQuery;
    }
    std::string log() const { return process.log(); }

private:
    ChildProcess process;
    int port = 0;
};

// The logs get a folder of their own, so that the checks on the downloads folder see nothing but
// what the manager put there. logs is declared before peer because the child writes its log into
// it from the start.
class HostileServerDownloadTest : public DownloadManagerTest {
protected:
    HostileServerDownloadTest() : peer(logs.path()) {}

    TempDir logs;
    FileServerProcess peer;
};

TEST_F(DownloadManagerTest, OverlongUrlsAreRefusedWithoutACrash) {
    // The lengths are 40960 and 1048576 characters. start() refuses both before any transfer, yet
    // the row exists under its key, here the overlong URL itself, and carries the reason.
    for (const std::size_t length : {std::size_t{40} << 10, std::size_t{1} << 20}) {
        const std::string url = server.url("/files/") + std::string(length, 'a');
        EXPECT_FALSE(downloads.start(url, url, "", std::nullopt));
        DownloadStatus status;
        ASSERT_TRUE(downloads.status(url, &status));
        EXPECT_EQ(status.state, DownloadState::Failed) << length;
        EXPECT_EQ(status.message, "Unsupported download URL") << length;
    }
    EXPECT_TRUE(folderContents(folder.path()).empty());
}

TEST_F(HostileServerDownloadTest, BodiesPastTheAnnouncedSizeOrTheCapStopAtOnce) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    DownloadManager::Settings settings = settingsFor(folder.path());
    // Applies when neither the caller nor the server names a size. It is set low so that an
    // endless body reaches it quickly.
    settings.maxUnannouncedBytes = 100000;
    DownloadManager capped(settings);
    struct Case {
        const char* query;
        std::optional<std::int64_t> expected;
        const char* message;
    };
    // The four cases fail at different moments: on the first byte past the expected size, at the
    // cap, on the announced length before the body matters, and at the end of a chunked body.
    // Chunked answers announce no length, so a shortfall of 1000 bytes shows only once the 5000
    // have arrived.
    const Case cases[] = {
        // A file listed at 15 bytes that never ends.
        {"/files/a.bin?endless=1", 15, "Size mismatch: expected 15 bytes, received more"},
        // No size anywhere: the cap.
        {"/files/b.bin?endless=1", std::nullopt, "Download failed: larger than the limit of 100000 bytes"},
        {"/files/c.bin?size=5000", 4000,
         "Size mismatch: expected 4000 bytes, the server announced 5000 bytes"},
        {"/files/d.bin?size=5000&chunked=1", 6000, "Size mismatch: expected 6000 bytes, received 5000 bytes"},
    };
    for (const Case& c : cases) {
        const std::string url = peer.url(c.query);
        ASSERT_TRUE(capped.start(url, url, "", c.expected)) << c.query;
        DownloadStatus status;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // A loop of its own is needed because waitFinished() asks the fixture's manager, not this
        // one. If the deadline passes, the state is still Running or Queued and the checks below
        // fail.
        while (capped.status(url, &status) &&
               (status.state == DownloadState::Running || status.state == DownloadState::Queued) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(status.state, DownloadState::Failed) << c.query;
        EXPECT_EQ(status.message, c.message) << c.query;
        // The excess must not be counted either: received stays at or below the expected size, or
        // below the cap of 100000 where no size was given.
        EXPECT_LE(status.received, c.expected.value_or(100000)) << c.query;
    }
    EXPECT_TRUE(folderContents(folder.path()).empty());
}

TEST_F(HostileServerDownloadTest, CancelInAProcessWithDefaultSigpipeEndsCancelledAndLeavesNothing) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    // The manager under test runs in the child, so a deadly signal shows up as an exit code
    // instead of ending the whole test program. SIGPIPE is signal 13, and 128 + 13 gives the 141
    // named below.
    ChildProcess fetch(testsupport::downloadTestPeer(),
                       {"fetch", peer.url("/files/game.zip?endless=1&paced=1"),
                        testsupport::TestCertificates::shared().caCertPath(), folder.path().string()},
                       {}, (logs.path() / "fetch.log").string());
    ASSERT_TRUE(fetch.started());
    EXPECT_EQ(fetch.wait(30s), 0) << "141 is death by SIGPIPE; log: " << fetch.log();
    // An exit code of 0 alone would not show how the download ended, so the child's log must also
    // report the cancelled state.
    EXPECT_NE(fetch.log().find("STATE Cancelled MESSAGE Download cancelled"), std::string::npos)
        << fetch.log();
    EXPECT_TRUE(folderContents(folder.path()).empty());
}

TEST_F(DownloadManagerTest, SavedFilesTakeTheUmasksMode) {
    // The umask belongs to the whole process, so the old one is put back as soon as the download
    // has finished, before the results are checked.
    const mode_t previous = ::umask(027);
    const std::string url = server.url("/files/game.zip");
    ASSERT_TRUE(downloads.start(url, url, "game.zip", std::nullopt));
    const DownloadStatus status = waitFinished(url);
    ::umask(previous);
    ASSERT_EQ(status.state, DownloadState::Done) << status.message;
    struct stat info {};
    ASSERT_EQ(::stat(status.path.c_str(), &info), 0);
    // New files are normally asked for with 0666, and 0666 without the bits of 027 is 0640. A
    // temporary file that kept the 0600 that mkstemp gives, and was then just renamed, would fail
    // here.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(DownloadManagerTest, NamesAtTheFileSystemsLimitAreCutAndSaved) {
    // 250 + 7 = 257 bytes, two more than the 255 that common file systems allow for one name.
    const std::string longName = std::string(250, 'n') + ".tar.gz";
    const std::string url = server.url("/files/long");
    ASSERT_TRUE(downloads.start(url, url, longName, std::nullopt));
    const DownloadStatus status = waitFinished(url);
    ASSERT_EQ(status.state, DownloadState::Done) << status.message;
    const std::string saved = status.path.filename().string();
    // The cut also leaves room for what the temporary file adds to the name, since that longer
    // name has to fit while the download runs. With an overhead of 13 bytes this leaves 255 - 13 -
    // 7 = 235 letters, and ".tar.gz" survives whole.
    EXPECT_EQ(saved, std::string(255 - network::TemporaryFile::nameOverhead - 7, 'n') + ".tar.gz");
    EXPECT_EQ(readFile(status.path), server.body);
}

TEST(DownloadManagerNamesTest, ReplacesWhatHidesOrConfusesAndCutsToFit) {
    const std::string euro = "\xE2\x82\xAC";                            // three bytes
    // The longest name that may come out, so that the temporary name built from it still fits in
    // 40 bytes. Thirty letters and ".zip" are thus cut to 23 letters and ".zip", which is 27 bytes
    // again.
    const std::size_t fit = 40 - network::TemporaryFile::nameOverhead;  // 27 bytes with nameMax 40
    struct Case {
        std::string given;
        std::string expected;
    };
    // A replaced character gives one "_" however many bytes it has, while ordinary letters beyond
    // ASCII pass unchanged. In the euro row, 23 bytes are left for the stem: "a" and seven signs
    // take 22, and an eighth would need 25, so the result is 26 bytes long. One literal is split
    // before its "b" because the hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {"game\x01\x1f\x7f.zip", "game___.zip"},
        {"line\nbreak.txt", "line_break.txt"},
        // Characters that hide or turn the name around, each one "_": a
        // bidi-aware file manager shows "evil\u202Etxt.exe" as "evilexe.txt".
        {"evil\xE2\x80\xAEtxt.exe", "evil_txt.exe"},
        {"a\xE2\x81\xA6"
         "b\xE2\x81\xA9.zip",
         "a_b_.zip"},
        {"next\xC2\x85line\xC2\x9B.zip", "next_line_.zip"},
        {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF\xC2\xAD.zip", "zero_width__.zip"},
        {"\xE2\x80\xAE.exe", "_.exe"},
        {"Spiel f\xC3\xBCr \xE3\x81\x82 \xD7\xA9.zip", "Spiel f\xC3\xBCr \xE3\x81\x82 \xD7\xA9.zip"},
        {".bashrc", "_bashrc"},
        {"dir/.hidden.tar.gz", "_hidden.tar.gz"},
        {"..config", "_.config"},
        {std::string(30, 'a') + ".zip", std::string(fit - 4, 'a') + ".zip"},
        {std::string(30, 'a') + ".tar.gz", std::string(fit - 7, 'a') + ".tar.gz"},
        // A cut never splits a character.
        {"a" + euro + euro + euro + euro + euro + euro + euro + euro + euro + ".zip",
         "a" + euro + euro + euro + euro + euro + euro + euro + ".zip"},
        // An extension too long to keep goes with the rest.
        {"a." + std::string(40, 'e'), "a." + std::string(fit - 2, 'e')},
    };
    for (const Case& c : cases) {
        // The second argument replaces the default limit on the length of a name, so that short
        // inputs can reach it.
        EXPECT_EQ(DownloadNaming::safeFileName(c.given, 40), c.expected) << c.given;
    }
}

// The bytes the peer's file server sends for a file of `size` bytes.
std::string patternOf(std::size_t size) {
    // The sequence starts 7, 138, 18 and repeats after 251 bytes. Two positions hold the same byte
    // only if they lie a multiple of 251 apart, so a file whose second part was appended at a
    // slightly wrong offset compares unequal, which a body of one repeated letter would not show.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    return bytes;
}

// Drives a transfer through pause and resume, then reads the peer's log to see what the manager
// really asked for. The saved bytes show that the parts were joined correctly; the logged headers
// show that they were fetched as a continuation.
class ResumeTest : public HostileServerDownloadTest {
protected:
    static constexpr std::size_t fileSize = 1000000;

    // Waits until the row's status satisfies `done`; the last status seen.
    DownloadStatus waitFor(DownloadManager& manager, const std::string& key,
                           const std::function<bool(const DownloadStatus&)>& done) {
        // Unlike waitFinished(), this works on whichever manager it is given, and for any
        // condition. A timeout is recorded as a failure, but the caller still receives the last
        // status and goes on.
        DownloadStatus status;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (manager.status(key, &status) && done(status)) {
                return status;
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << key << " never reached the awaited state; last: " << status.message;
        return status;
    }

    // Starts `query`, pauses once bytes arrived, and checks what the pause kept.
    DownloadStatus startAndPause(DownloadManager& manager, const std::string& key, const std::string& query,
                                 std::optional<std::int64_t> size = fileSize) {
        // EXPECT is used throughout since the function returns a value. Passing std::nullopt as
        // size starts the download without an expected size, so that the server's own numbers are
        // all there is to go by.
        EXPECT_TRUE(manager.start(key, peer.url(query), "game.bin", size));
        // A pause before the first byte would leave nothing to continue from, and the resume would
        // be an ordinary full request.
        waitFor(manager, key, [](const DownloadStatus& s) { return s.received > 0; });
        manager.pause(key);
        // The pause need not have taken effect when pause() returns, so the state is polled. The
        // count in the returned status is the offset that the next Range header must name.
        const DownloadStatus paused =
            waitFor(manager, key, [](const DownloadStatus& s) { return s.state != DownloadState::Running; });
        EXPECT_EQ(paused.state, DownloadState::Paused) << paused.message;
        EXPECT_TRUE(paused.resumable);
        EXPECT_GT(paused.received, 0);
        EXPECT_LT(paused.received, static_cast<std::int64_t>(fileSize));
        return paused;
    }

    // Ends on any state but Running and Queued. Used right after resume(), it relies on the row
    // having left its paused or failed state by the time that call returns; otherwise the old
    // status would be handed back at once.
    DownloadStatus finish(DownloadManager& manager, const std::string& key) {
        return waitFor(manager, key, [](const DownloadStatus& s) {
            return s.state != DownloadState::Running && s.state != DownloadState::Queued;
        });
    }

    // A request as the peer logged it: its Range and If-Range ("" for none)
    // and the ETag of the answer.
    struct Request {
        std::string range;
        std::string ifRange;
        std::string etag;
    };
    std::vector<Request> requests() const {
        std::vector<Request> seen;
        std::istringstream log(peer.log());
        for (std::string line; std::getline(log, line);) {
            // The leading space keeps this from matching inside " if-range=", where a hyphen
            // stands before "range=".
            const std::size_t range = line.find(" range=");
            const std::size_t ifRange = line.find(" if-range=");
            const std::size_t etag = line.find(" etag=");
            // find() gives npos, the largest value, for a field that is missing. The three
            // positions in rising order, with the last one not npos, therefore prove that all
            // three were found, and the lengths computed below cannot wrap around.
            if (line.rfind("REQUEST ", 0) == 0 && range < ifRange && ifRange < etag &&
                etag != std::string::npos) {
                // 7, 10 and 6 are the lengths of " range=", " if-range=" and " etag=", so each
                // value starts right after its label and runs to the next one. In
                // "range=bytes=400000- if-range=" the first value is "bytes=400000-".
                seen.push_back({line.substr(range + 7, ifRange - range - 7),
                                line.substr(ifRange + 10, etag - ifRange - 10), line.substr(etag + 6)});
            }
        }
        return seen;
    }
    std::vector<std::string> ranges() const {
        std::vector<std::string> seen;
        for (const Request& request : requests()) {
            seen.push_back(request.range);
        }
        return seen;
    }
};

TEST_F(ResumeTest, PausedTransfersResumeWithARangeOrStartOverWhenTheServerSaysSo) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    // The second answer continues the kept bytes (206), or starts over (200).
    struct Case {
        const char* query;
    };
    const Case cases[] = {
        {"/files/a.bin?size=1000000&hold=300000"},
        // The server ignores ranges: its 200 starts the file over.
        {"/files/b.bin?size=1000000&hold=300000&norange=1"},
        // The file changed between the two requests (another ETag).
        {"/files/c.bin?size=1000000&hold=300000&etag=rotate"},
    };
    for (const Case& c : cases) {
        // The peer's log grows over all cases, so each case remembers where its own two requests
        // begin.
        const std::size_t before = ranges().size();
        const DownloadStatus paused = startAndPause(downloads, c.query, c.query);
        ASSERT_TRUE(downloads.resume(c.query)) << c.query;
        const DownloadStatus done = finish(downloads, c.query);
        ASSERT_EQ(done.state, DownloadState::Done) << c.query << ": " << done.message;
        // The same comparison serves all three cases: whether the answer continued the kept bytes
        // or started over, the file must end up whole, with nothing left from an earlier version.
        EXPECT_EQ(readFile(done.path), patternOf(fileSize)) << c.query;
        // Each case saves under the same name, "game.bin", and the listing after the loop has to
        // be empty.
        fs::remove(done.path);
        const std::vector<Request> seen = requests();
        ASSERT_EQ(seen.size(), before + 2) << peer.log();
        EXPECT_EQ(seen[before].range, "") << c.query;
        // The range starts at the count the row showed while paused, so that number has to agree
        // with the bytes kept on disk: one too many would leave a gap in the file, one too few a
        // repeated byte.
        EXPECT_EQ(seen[before + 1].range, "bytes=" + std::to_string(paused.received) + "-") << c.query;
        // The kept bytes are only continued from the version they came from.
        EXPECT_EQ(seen[before + 1].ifRange, seen[before].etag) << c.query;
    }
    EXPECT_TRUE(folderContents(folder.path()).empty());
}

TEST_F(ResumeTest, AnswersThatDoNotContinueTheKeptBytesFailAndDropThem) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    struct Case {
        const char* query;
        const char* message;
    };
    const Case cases[] = {
        {"/files/a.bin?size=1000000&hold=300000&refuse=416", "Resume failed: HTTP status 416"},
        {"/files/b.bin?size=1000000&hold=300000&refuse=500", "Resume failed: HTTP status 500"},
        {"/files/c.bin?size=1000000&hold=300000&skew=10",
         "Resume failed: the server sent another range (bytes "},
        // Short of the end, or a body shorter than the range it announces:
        // appending it would leave the file with bytes in the wrong place.
        {"/files/d.bin?size=1000000&hold=300000&short=10",
         "Resume failed: the server sent another range (bytes "},
        {"/files/e.bin?size=1000000&hold=300000&lie=10",
         "Resume failed: the server sent another range (bytes "},
    };
    // These failures differ from a cut connection: the kept bytes are given up, so the row is not
    // resumable and the temporary file is gone.
    for (const Case& c : cases) {
        const DownloadStatus paused = startAndPause(downloads, c.query, c.query);
        ASSERT_TRUE(downloads.resume(c.query)) << c.query;
        const DownloadStatus failed = finish(downloads, c.query);
        EXPECT_EQ(failed.state, DownloadState::Failed) << c.query;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The full message goes on with the range that the server sent.
        EXPECT_EQ(failed.message.rfind(c.message, 0), 0u) << c.query << ": " << failed.message;
        EXPECT_FALSE(failed.resumable) << c.query;
        EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(paused.received) + "-") << c.query;
    }
    EXPECT_TRUE(folderContents(folder.path()).empty());
}

// A Content-Range whose numbers do not fit (or would not, one past the end)
// is refused like any range that does not continue the file, also without a
// size from the catalogue: the size of the file stays bounded.
TEST_F(ResumeTest, RangesWithNumbersOutOfBoundsAreRefused) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    // 9223372036854775807 is the largest signed 64-bit number, so a last byte there has no
    // successor that fits, and twenty nines do not fit even unsigned. The third range fits and
    // agrees with its own total but still claims an absurd size. The last two have numbers within
    // bounds and break the syntax instead, with a sign and with trailing text.
    const char* const contentRanges[] = {
        "bytes FIRST-9223372036854775807/*",
        "bytes FIRST-99999999999999999999/*",
        "bytes FIRST-9223372036854775806/9223372036854775807",
        "bytes +FIRST-999999/1000000",
        "bytes FIRST-999999/1000000 extra",
    };
    for (const char* contentRange : contentRanges) {
        SCOPED_TRACE(contentRange);
        const std::string query =
            "/files/range" + std::to_string(&contentRange - contentRanges) +
            ".bin?size=1000000&hold=300000&crange=" + httplib::encode_query_component(contentRange);
        // Without an expected size, nothing but the check of the range itself can stop these
        // answers.
        startAndPause(downloads, query, query, std::nullopt);
        ASSERT_TRUE(downloads.resume(query));
        const DownloadStatus failed = finish(downloads, query);
        EXPECT_EQ(failed.state, DownloadState::Failed);
        EXPECT_EQ(failed.message.rfind("Resume failed: the server sent another range (bytes ", 0), 0u)
            << failed.message;
        EXPECT_FALSE(failed.resumable);
        // The count must not jump to the huge end that the server claimed.
        EXPECT_LE(failed.received, static_cast<std::int64_t>(fileSize));
    }
    EXPECT_TRUE(folderContents(folder.path()).empty());
}

TEST_F(ResumeTest, ATransferTheServerCutsResumesFromWhereItStopped) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    const std::string url = peer.url("/files/cut.bin?size=1000000&cut=400000");
    ASSERT_TRUE(downloads.start(url, url, "cut.bin", fileSize));
    // The connection ends before the promised length. The bytes so far are good, so the row fails
    // but stays resumable, in contrast to the refused answers above.
    const DownloadStatus cut = finish(downloads, url);
    EXPECT_EQ(cut.state, DownloadState::Failed);
    EXPECT_TRUE(cut.resumable) << cut.message;
    EXPECT_EQ(cut.received, 400000);
    // Each answer is cut after 400000 more bytes: three tries in all.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(downloads.resume(url));
        // The outcome of each round is not checked here. The first resume stops again at 800000
        // and has to be resumable for the next round to start; the second needs just the last
        // 200000 bytes, fewer than the cut, and completes.
        finish(downloads, url);
    }
    DownloadStatus done;
    ASSERT_TRUE(downloads.status(url, &done));
    ASSERT_EQ(done.state, DownloadState::Done) << done.message;
    EXPECT_EQ(readFile(done.path), patternOf(fileSize));
    // Each request starts where the one before it stopped, so no byte is fetched twice.
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=400000-", "bytes=800000-"}));
}

// Also for a transfer the user sent to the fallback folder: its kept bytes
// are looked for there.
TEST_F(ResumeTest, ANewManagerOverTheSameStateListsTheUnfinishedTransferAndCompletesIt) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    for (const bool inFallback : {false, true}) {
        SCOPED_TRACE(inFallback ? "in the fallback folder" : "in the downloads folder");
        const fs::path blocked = folder.path() / "blocked";
        if (inFallback) {
            std::ofstream(blocked) << "x";  // a file where a folder should be
        }
        DownloadManager::Settings settings = settingsFor(inFallback ? blocked : folder.path());
        settings.fallbackDirectory = folder.path() / "fallback";
        // Each round has its own state file, so the second one does not begin with the row of the
        // first.
        settings.stateFile = logs.path() / (inFallback ? "fallback.json" : "downloads.json");
        const std::string url = peer.url(std::string("/files/restart.bin?size=1000000&hold=300000&case=") +
                                         (inFallback ? "1" : "0"));
        std::int64_t kept = 0;
        {
            DownloadManager first(settings);
            ASSERT_TRUE(first.start("row", url, "restart.bin", fileSize));
            if (inFallback) {
                waitFor(first, "row",
                        [](const DownloadStatus& s) { return s.state == DownloadState::Failed; });
                // The first attempt has to fail on the unusable folder before the fallback is
                // accepted, so the failed state is awaited first.
                ASSERT_TRUE(first.retryInFallback("row"));
            }
            waitFor(first, "row", [](const DownloadStatus& s) { return s.received > 0; });
            // Closing the client stops the transfer as a pause would.
            first.cancelAll();
            DownloadStatus status;
            ASSERT_TRUE(first.status("row", &status));
            // Read after cancelAll(), when the transfer has stopped and the number can no longer
            // change. Both the reloaded row and the next Range header are compared with it.
            kept = status.received;
        }
        DownloadManager second(settings);
        // Rows are loaded in the background; list() and resume() called earlier might not find the
        // row yet.
        second.waitUntilLoaded();
        const std::vector<network::DownloadEntry> entries = second.list();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].key, "row");
        EXPECT_EQ(entries[0].status.state, DownloadState::Paused);
        EXPECT_EQ(entries[0].status.received, kept);
        EXPECT_EQ(entries[0].status.fileName, "restart.bin");
        ASSERT_TRUE(second.resume("row"));
        const DownloadStatus done = finish(second, "row");
        ASSERT_EQ(done.state, DownloadState::Done) << done.message;
        // In the second round settings.directory is still a plain file, so the transfer can
        // complete only if the reloaded row remembers that it belongs in the fallback folder.
        EXPECT_EQ(done.path, (inFallback ? settings.fallbackDirectory : folder.path()) / "restart.bin");
        EXPECT_EQ(readFile(done.path), patternOf(fileSize));
        EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
    }
}

// At start, the temporary files the list named that no row can resume any
// more are removed. A file the list never named stays, whatever its name
// (another program's, or one planted to look like ours), and nothing is
// removed when there is no list or it cannot be read.
TEST_F(DownloadManagerTest, OnlyItsOwnStaleTemporaryFilesAreRemovedAtStart) {
    // Row "a" is done, so its temporary file is of no further use; row "b" is paused and still
    // needs its own. Row "c" has a number where the url should be and cannot be resumed, yet the
    // temporary name it lists still counts as one the manager wrote.
    const std::string list = R"({"downloads": [
        {"key": "a", "url": "https://x.test/a", "name": "old.zip", "state": "done", "temporary": ".old.zip.a1B2c3.part"},
        {"key": "b", "url": "https://x.test/b", "name": "kept.zip", "state": "paused", "temporary": ".kept.zip.d4E5f6.part"},
        {"key": "c", "url": 7, "name": "gone.zip", "state": "failed", "temporary": ".gone.zip.g7H8i9.part"}
    ]})";
    struct Case {
        const char* name;
        std::optional<std::string> stateFile;
        std::vector<std::string> left;
    };
    // The order matters, because the listing is compared element by element.
    // ".userfile.abcdef.part" has the same form as the manager's own temporary names but stands in
    // no row.
    const std::vector<std::string> everything = {".config",
                                                 ".gone.zip.g7H8i9.part",
                                                 ".kept.zip.d4E5f6.part",
                                                 ".old.zip.a1B2c3.part",
                                                 ".userfile.abcdef.part",
                                                 "notes.part"};
    // The damaged list is the good one behind an extra opening that is never closed. The names are
    // all still in the text, so a reader that salvaged what it could would remove files here.
    const Case cases[] = {
        {"a list", list, {".config", ".kept.zip.d4E5f6.part", ".userfile.abcdef.part", "notes.part"}},
        {"a damaged list", std::string("{\"downloads\": [") + list, everything},
        {"no list", std::nullopt, everything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir downloadsFolder;
        for (const std::string& name : everything) {
            std::ofstream(downloadsFolder.path() / name) << "bytes";
        }
        DownloadManager::Settings settings = settingsFor(downloadsFolder.path());
        TempDir state;
        settings.stateFile = state.path() / "downloads.json";
        if (c.stateFile) {
            std::ofstream(settings.stateFile) << *c.stateFile;
        }
        DownloadManager manager(settings);
        manager.waitUntilLoaded();
        // The folder is checked right after loading, without polling, so the removal has to be
        // finished by the time waitUntilLoaded() returns.
        EXPECT_EQ(folderContents(downloadsFolder.path()), c.left);
    }
}

// A state file of many rows (a long history, or one written to stall the
// start) is read once, linearly, keeping only the newest row of each key
// and the newest rows that are ever saved; reading it happens off the
// constructing thread, and a row started meanwhile is neither lost nor
// overwritten by the file.
TEST_F(DownloadManagerTest, ALargeStateFileKeepsTheNewestRowsAndLosesNoneStartedMeanwhile) {
    constexpr int kRows = 20000;
    std::string text = R"({"downloads": [)";
    for (int i = 0; i < kRows; ++i) {
        // Every key twice: the later row of a key is the one kept.
        const int key = i % (kRows / 2);
        text += std::string(i ? "," : "") + R"({"key":"row)" + std::to_string(key) +
                R"(","url":"u","name":")" + std::to_string(i) + R"(.zip","state":"done"})";
    }
    text += "]}";
    TempDir state;
    DownloadManager::Settings settings = settingsFor(folder.path());
    settings.stateFile = state.path() / "downloads.json";
    std::ofstream(settings.stateFile) << text;

    const auto began = std::chrono::steady_clock::now();
    // Held in an optional so that reset() can end this manager at a chosen point, before the next
    // one opens the same file.
    std::optional<DownloadManager> manager(std::in_place, settings);
    const std::chrono::duration<double, std::milli> constructed = std::chrono::steady_clock::now() - began;
    const std::string url = server.url("/files/new.zip");
    // Started without waiting for the load, so that the new row may arrive while the file is still
    // being read.
    ASSERT_TRUE(manager->start("new", url, "new.zip", std::nullopt));
    manager->waitUntilLoaded();
    const std::chrono::duration<double, std::milli> read = std::chrono::steady_clock::now() - began;
    // The times are printed, not checked, since a fixed limit would fail on a slow or busy
    // machine.
    std::cout << "[ figures  ] state file of " << text.size() << " bytes, " << kRows
              << " rows: constructor returned in " << constructed.count() << " ms, rows read in "
              << read.count() << " ms\n";

    std::vector<network::DownloadEntry> entries = manager->list();
    // The limit applies to the rows taken from the file; the one started meanwhile comes on top.
    ASSERT_EQ(entries.size(), DownloadStateFile::maxKeptRows + 1);
    EXPECT_EQ(entries.front().key, "new") << "newest first";
    EXPECT_EQ(entries[1].key, "row" + std::to_string(kRows / 2 - 1));
    EXPECT_EQ(entries[1].status.fileName, std::to_string(kRows - 1) + ".zip") << "a key's later row";
    // Of the keys up to "row9999", the newest maxKeptRows remain. If the limit were 100, the
    // oldest one kept would be "row9900".
    EXPECT_EQ(entries.back().key, "row" + std::to_string(kRows / 2 - DownloadStateFile::maxKeptRows));
    // The download has to be done before the manager goes, or ending the manager would interrupt
    // it.
    EXPECT_TRUE(waitUntil([&] {
        DownloadStatus status;
        return manager->status("new", &status) && status.state == DownloadState::Done;
    }));
    manager.reset();

    // What the next run reads: the newest rows, the one started meanwhile first.
    DownloadManager next(settings);
    next.waitUntilLoaded();
    entries = next.list();
    // Now the new row is read from the file too and counts towards the limit, so the total is one
    // less than before and the oldest row has dropped out.
    ASSERT_EQ(entries.size(), DownloadStateFile::maxKeptRows);
    EXPECT_EQ(entries.front().key, "new");
    EXPECT_EQ(entries[1].key, "row" + std::to_string(kRows / 2 - 1));
}

// The downloads are endless, so no place becomes free unless the test cancels something, and the
// states it looks at hold still.
TEST_F(ResumeTest, AtMostThreeRunAndTheRestWaitInOrder) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    for (int i = 0; i < 5; ++i) {
        const std::string key = "row" + std::to_string(i);
        ASSERT_TRUE(
            downloads.start(key, peer.url("/files/" + key + "?endless=1&paced=1"), key, std::nullopt));
    }
    // The first three get going; the last two wait.
    for (int i = 0; i < 3; ++i) {
        // Received bytes prove that a transfer is really under way. Once three are, the places are
        // taken and the states of the other two can be read without a race.
        waitFor(downloads, "row" + std::to_string(i), [](const DownloadStatus& s) { return s.received > 0; });
    }
    std::map<std::string, DownloadState> states;
    for (const network::DownloadEntry& entry : downloads.list()) {
        states[entry.key] = entry.status.state;
    }
    EXPECT_EQ(states["row3"], DownloadState::Queued);
    EXPECT_EQ(states["row4"], DownloadState::Queued);
    // The count includes waiting rows: three transferring and two queued.
    EXPECT_EQ(downloads.runningCount(), 5);
    downloads.cancel("row1");
    // The cancel frees one place, and "row3", which has waited longest, must get it. Rows 0, 2 and
    // 3 then fill the three places, so "row4" is still queued.
    waitFor(downloads, "row3", [](const DownloadStatus& s) { return s.received > 0; });
    DownloadStatus last;
    ASSERT_TRUE(downloads.status("row4", &last));
    EXPECT_EQ(last.state, DownloadState::Queued);
    EXPECT_EQ(downloads.list().front().key, "row4") << "newest first";
}

TEST_F(HostileServerDownloadTest, AStalledTransferFailsAndCanBeResumed) {
    ASSERT_TRUE(peer.ready()) << peer.log();
    DownloadManager::Settings settings = settingsFor(folder.path());
    // Shortened so that the stall is noticed quickly; the message below repeats this value as "1
    // s".
    settings.transfer.readTimeout = 1s;
    std::atomic<int> wakes{0};
    settings.wake = [&wakes] { ++wakes; };
    DownloadManager quick(settings);
    const std::string url = peer.url("/files/stall.bin?size=100000&stall=50000");
    ASSERT_TRUE(quick.start("row", url, "stall.bin", 100000));
    DownloadStatus status;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (quick.status("row", &status) &&
           (status.state == DownloadState::Running || status.state == DownloadState::Queued) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(status.state, DownloadState::Failed);
    EXPECT_EQ(status.message, "Download stalled: no data for 1 s");
    // Polled, since the last wake may come a moment after the new state can already be seen. Two
    // are the least: one for the start and one for the end.
    ASSERT_TRUE(waitUntil([&] { return wakes >= 2; })) << "an idle window learns of the end: " << wakes;
    EXPECT_TRUE(status.resumable);
    EXPECT_GT(status.received, 0);
    // Cancelling it ends it: the stall no longer describes it.
    quick.cancel("row");
    // Nothing is running any more, so the cancel takes effect at once and the row can be read
    // without waiting. It also gives up the kept bytes, which is why the row is no longer
    // resumable.
    ASSERT_TRUE(quick.status("row", &status));
    EXPECT_EQ(status.state, DownloadState::Cancelled);
    EXPECT_EQ(status.message, "Download cancelled");
    EXPECT_FALSE(status.resumable);
}

}  // namespace
