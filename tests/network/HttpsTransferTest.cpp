// The shared file transfer against a real HTTPS server on loopback: a whole
// file replaces the old one only when it arrived whole, the cap stops a body
// before it is written, refused answers leave nothing behind, temporary files
// get the user's umask and never replace a file when published, and a
// cancelled scope ends a transfer that a stalled server holds.
#include "network/CancellationScope.h"
#include "network/HttpsTransfer.h"
#include "platform/HttpsUrl.h"
#include "support/HostileServerProcess.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "support/TestHttpsServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using testsupport::folderContents;
using testsupport::readFile;

namespace fs = std::filesystem;
using network::TransferFault;

testsupport::ScriptedResponse fileAnswer(int status, std::string body) {
    testsupport::ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = "application/octet-stream";
    return response;
}

class HttpsTransferTest : public testing::Test {
protected:
    std::unique_ptr<httplib::SSLClient> client() {
        const auto url = platform::parseHttpsUrl(server.baseUrl());
        network::TransferSettings settings;
        settings.caBundle = testsupport::TestHttpsServer::caBundle();
        return network::makeHttpsClient(*url, settings);
    }

    TempDir folder;
    testsupport::TestHttpsServer server;
};

TEST_F(HttpsTransferTest, WholeFilesReplaceTheOldOneAndOthersLeaveItAlone) {
    server.respond("GET", "/ok", fileAnswer(200, "fresh image"));
    server.respond("GET", "/big", fileAnswer(200, std::string(5000, 'b')));
    server.respond("GET", "/missing", fileAnswer(404, "not here"));
    struct Case {
        const char* target;
        std::int64_t cap;
        TransferFault fault;
        const char* content;  // what the file holds afterwards
    };
    const Case cases[] = {
        {"/missing", 1000, TransferFault::Refused, "old"},
        {"/big", 4999, TransferFault::TooLarge, "old"},
        {"/ok", 1000, TransferFault::None, "fresh image"},
    };
    const fs::path path = folder.path() / "images" / "a.png";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "old";
    auto https = client();
    for (const Case& c : cases) {
        const network::TransferResult result = network::downloadToPath(*https, c.target, path, c.cap);
        EXPECT_EQ(result.fault, c.fault) << c.target;
        EXPECT_EQ(readFile(path), c.content) << c.target;
        EXPECT_EQ(folderContents(path.parent_path()), std::vector<std::string>{"a.png"}) << c.target;
    }
}

TEST_F(HttpsTransferTest, AnAnnouncedLengthPastTheCapWritesNothing) {
    server.respond("GET", "/stream", fileAnswer(200, std::string(100000, 's')));
    TempDir scratch;
    auto file = network::TemporaryFile::create(scratch.path(), "x.bin");
    ASSERT_TRUE(file);
    auto https = client();
    const auto result = network::receiveToFile(*https, "/stream", {}, file->fd(), 1000);
    EXPECT_EQ(result.fault, TransferFault::TooLarge);
    EXPECT_EQ(result.received, 0);
    EXPECT_EQ(file->size(), 0);
}

TEST_F(HttpsTransferTest, TemporaryFilesTakeTheUmaskAndNeverReplaceWhenPublished) {
    const mode_t previous = ::umask(027);
    auto file = network::TemporaryFile::create(folder.path(), "game.zip");
    ::umask(previous);
    ASSERT_TRUE(file);
    const std::string name = file->path().filename().string();
    EXPECT_EQ(name.rfind(".game.zip.", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("game.zip").size() + network::TemporaryFile::nameOverhead);
    struct stat info {};
    ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    std::ofstream(folder.path() / "game.zip") << "mine";
    const auto saved = file->publishWithoutOverwrite(
        [&](int attempt) { return folder.path() / ("game" + std::to_string(attempt) + ".zip"); }, 3);
    // game1.zip is free: "game.zip" is the user's and only looked like a candidate.
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, folder.path() / "game1.zip");
    EXPECT_EQ(readFile(*saved), "new");
    EXPECT_EQ(readFile(folder.path() / "game.zip"), "mine");
    EXPECT_EQ(folderContents(folder.path()), (std::vector<std::string>{"game.zip", "game1.zip"}));
}

TEST_F(HttpsTransferTest, AnUnpublishedTemporaryFileGoesUnlessKept) {
    fs::path dropped;
    fs::path kept;
    {
        auto first = network::TemporaryFile::create(folder.path(), "a");
        auto second = network::TemporaryFile::create(folder.path(), "b");
        ASSERT_TRUE(first && second);
        dropped = first->path();
        kept = second->path();
        second->keep();
    }
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::exists(kept));
}

// Downloads `target` into folder/file.bin on a thread of its own with the
// scope bound; cancels the scope once `started` says the server holds the
// transfer. The transfer's result, and whether `started` came true.
struct CancelledRun {
    network::TransferResult result;
    bool started = false;
    std::chrono::steady_clock::duration cancelToEnd{};
};

CancelledRun cancelWhile(httplib::SSLClient& https, const std::string& target, const fs::path& folder,
                         const std::function<bool()>& started) {
    CancelledRun run;
    network::CancellationScope scope;
    std::thread transfer([&] {
        const network::CancellationScope::Binding binding(scope);
        run.result = network::downloadToPath(https, target, folder / "file.bin", 1000);
    });
    run.started = started();
    const auto cancelled = std::chrono::steady_clock::now();
    scope.cancel();
    transfer.join();
    run.cancelToEnd = std::chrono::steady_clock::now() - cancelled;
    return run;
}

// With the program's timeouts (10 s to connect, 30 s between bytes) only the
// cancel can end these in time.
TEST_F(HttpsTransferTest, CancelEndsATransferInEveryPhaseAServerCanStallIn) {
    struct Case {
        const char* name;
        std::string behaviour;
        std::string seen;  // the server line that shows the transfer under way
    };
    const Case cases[] = {
        {"TLS handshake never answered", "stall,at=handshake", "ACCEPTED"},
        {"request read, no answer", "stall,at=request", "REQUEST "},
        {"headers, body never comes", "stall,at=headers,bytes=100", "REQUEST "},
        {"part of the body, then nothing", "stall,at=body,sent=10,bytes=100", "REQUEST "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HostileServerProcess hostile;
        ASSERT_TRUE(hostile.start({}, c.behaviour)) << hostile.lastError();
        network::TransferSettings settings;
        settings.caBundle = hostile.caFile();
        const auto url = platform::parseHttpsUrl(hostile.baseUrl() + "/file.bin");
        auto https = network::makeHttpsClient(*url, settings);
        const CancelledRun run =
            cancelWhile(*https, url->target, folder.path(), [&] { return hostile.waitForLines(c.seen, 1); });
        ASSERT_TRUE(run.started) << hostile.log();
        EXPECT_EQ(run.result.fault, TransferFault::Cancelled);
        EXPECT_LT(run.cancelToEnd, std::chrono::seconds(5)) << "ended by a timeout, not by the cancel";
        EXPECT_EQ(folderContents(folder.path()), std::vector<std::string>{}) << "no file, no temporary file";
        std::cout << "[ figures  ] " << c.name << ": ended "
                  << std::chrono::duration<double, std::milli>(run.cancelToEnd).count()
                  << " ms after the cancel\n";
    }

    // Under a scope already cancelled nothing connects.
    testsupport::HostileServerProcess hostile;
    ASSERT_TRUE(hostile.start({}, "body,text=x")) << hostile.lastError();
    network::TransferSettings settings;
    settings.caBundle = hostile.caFile();
    const auto url = platform::parseHttpsUrl(hostile.baseUrl() + "/file.bin");
    auto https = network::makeHttpsClient(*url, settings);
    network::CancellationScope scope;
    scope.cancel();
    const network::CancellationScope::Binding binding(scope);
    EXPECT_EQ(network::downloadToPath(*https, url->target, folder.path() / "file.bin", 1000).fault,
              TransferFault::Cancelled);
    EXPECT_EQ(hostile.lines("ACCEPTED").size(), 0u);
}

// A client that keeps its connection open between transfers (as the image
// loader's do): the cancel reaches the socket opened by an earlier transfer.
TEST_F(HttpsTransferTest, CancelReachesAConnectionKeptFromAnEarlierTransfer) {
    server.respond("GET", "/first", fileAnswer(200, "one"));
    testsupport::ScriptedResponse held = fileAnswer(200, "two");
    held.hold = true;
    server.respond("GET", "/second", held);
    auto https = client();
    https->set_keep_alive(true);
    ASSERT_TRUE(network::downloadToPath(*https, "/first", folder.path() / "first.bin", 1000).ok());
    ASSERT_TRUE(https->is_socket_open());

    const CancelledRun run =
        cancelWhile(*https, "/second", folder.path(), [&] { return server.waitForHeld(1); });
    server.release();
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.result.fault, TransferFault::Cancelled);
    EXPECT_LT(run.cancelToEnd, std::chrono::seconds(5)) << "ended by the answer, not by the cancel";
    EXPECT_EQ(folderContents(folder.path()), std::vector<std::string>{"first.bin"});
    // Without a scope the client works as before, on a new connection.
    EXPECT_TRUE(network::downloadToPath(*https, "/first", folder.path() / "again.bin", 1000).ok());
}

}  // namespace
