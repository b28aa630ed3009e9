// A build file's row in real ImGui frames over a download manager talking to
// a loopback server: which of its transfer's states ask for further frames.
#include "ui/FileRow.h"

#include "api/GameFile.h"
#include "network/DownloadManager.h"
#include "platform/FrameWaker.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"
#include "support/UiHarness.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace {

using testsupport::TestHttpsServer;

TEST(FileRow, AsksForFramesWhileItsTransferMovesOnly) {
    TestHttpsServer server;
    TempDir folder;
    network::DownloadManager::Settings settings;
    settings.directory = folder.path();
    settings.transfer.caBundle = TestHttpsServer::caBundle();
    auto downloads = std::make_shared<network::DownloadManager>(settings);
    testsupport::ScriptedResponse held;
    held.body = "slow";
    held.contentType = "application/octet-stream";
    held.hold = true;
    server.respond("GET", "/files/slow.zip", held);

    api::GameFile file;
    file.url = server.baseUrl() + "/files/slow.zip";
    file.name = "slow.zip";
    file.size = 4;
    UiHarness ui;
    ui.drive([&](float) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("Files");
        fileRow(file, downloads.get());
        ImGui::End();
    });
    // A frame's own requests, without what earlier frames left.
    const auto requestOfAFrame = [&] {
        platform::takeAnimationRequest();
        ui.frame();
        return platform::takeAnimationRequest();
    };

    EXPECT_EQ(requestOfAFrame(), -1) << "no transfer";
    ASSERT_TRUE(downloads->start(file.url, file.url, "slow.zip", 4));
    ASSERT_TRUE(server.waitForHeld(1));
    EXPECT_EQ(requestOfAFrame(), 100) << "running: the bar follows the bytes";
    downloads->pause(file.url);
    ASSERT_TRUE(ui.frameUntil([&] {
        network::DownloadStatus status;
        return downloads->status(file.url, &status) && status.state == network::DownloadState::Paused;
    }));
    ASSERT_TRUE(ui.shows("0.00 MB / 0.00 MB")) << ui.text();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(requestOfAFrame(), -1) << "paused: nothing moves";
    server.release();
    downloads->cancelAll();
}

}  // namespace
