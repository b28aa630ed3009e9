// Shutting the downloads down while a stalled server holds them: cancelAll()
// waits for no server, in whatever phase each transfer is, and leaves no
// file behind. The server (tests/support/hostile) runs as its own process.
#include "network/DownloadManager.h"

#include "support/HostileServerProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

namespace {

using network::DownloadManager;
using network::DownloadState;
using network::DownloadStatus;

// The program's timeouts (10 s to connect, 30 s between bytes): only the
// cancel can end these in time.
TEST(DownloadShutdownTest, CancelAllDoesNotWaitForAStalledServer) {
    testsupport::HostileServerProcess stalled;
    ASSERT_TRUE(stalled.start(
        {{"/request/*", "stall,at=request"}, {"/body/*", "stall,at=body,sent=1000,bytes=100000"}}))
        << stalled.lastError();
    // A stalled handshake needs a server of its own: routes are chosen by
    // path, after the handshake.
    testsupport::HostileServerProcess silent;
    ASSERT_TRUE(silent.start({}, "stall,at=handshake")) << silent.lastError();

    TempDir folder;
    DownloadManager::Settings settings;
    settings.directory = folder.path();
    settings.transfer.caBundle = stalled.caFile();
    DownloadManager downloads(settings);
    const std::string handshake = silent.baseUrl() + "/a.bin";
    const std::string request = stalled.baseUrl() + "/request/b.bin";
    const std::string body = stalled.baseUrl() + "/body/c.bin";
    ASSERT_TRUE(downloads.start(handshake, handshake, "a.bin", std::nullopt));
    ASSERT_TRUE(downloads.start(request, request, "b.bin", std::nullopt));
    ASSERT_TRUE(downloads.start(body, body, "c.bin", 100000));
    ASSERT_TRUE(silent.waitForLines("ACCEPTED", 1)) << silent.log();
    ASSERT_TRUE(stalled.waitForLines("REQUEST ", 2)) << stalled.log();

    const auto closing = std::chrono::steady_clock::now();
    downloads.cancelAll();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - closing;
    std::cout << "[ figures  ] cancelAll returned in " << took.count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(5)) << "cancelAll waited for the server";
    EXPECT_EQ(downloads.runningCount(), 0);
    for (const std::string& key : {handshake, request, body}) {
        DownloadStatus status;
        ASSERT_TRUE(downloads.status(key, &status)) << key;
        EXPECT_EQ(status.state, DownloadState::Cancelled) << key;
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
