// A build file's row in real ImGui frames over a download manager talking to
// a loopback server: which of its transfer's states ask for further frames.
#include "ui/FileRow.h"

#include "api/GameFile.h"
#include "network/DownloadManager.h"
#include "platform/FrameWaker.h"
#include "support/DrawListProbe.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"
#include "support/UiHarness.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <vector>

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
    ASSERT_TRUE(ui.shows("0 bytes / 4 bytes")) << ui.text();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(requestOfAFrame(), -1) << "paused: nothing moves";
    server.release();
    downloads->cancelAll();
}

// A file downloaded before says so, with its folder one click away; a second
// download keeps the first file and numbers the new one before the whole
// extension.
TEST(FileRow, SaysAlreadyDownloadedAndNumbersASecondCopy) {
    TestHttpsServer server;
    TempDir folder;
    network::DownloadManager::Settings settings;
    settings.directory = folder.path();
    settings.transfer.caBundle = TestHttpsServer::caBundle();
    auto downloads = std::make_shared<network::DownloadManager>(settings);
    testsupport::ScriptedResponse archive;
    archive.body = "tar";
    archive.contentType = "application/octet-stream";
    server.respond("GET", "/files/starfall-odyssey-1.0.0.tar.gz", archive);

    api::GameFile file;
    file.url = server.baseUrl() + "/files/starfall-odyssey-1.0.0.tar.gz";
    file.name = "starfall-odyssey-1.0.0.tar.gz";
    file.size = 3;
    UiHarness ui;
    ui.drive([&](float) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 200));
        ImGui::Begin("Files", nullptr, ImGuiWindowFlags_NoDecoration);
        fileRow(file, downloads.get());
        ImGui::End();
    });
    ui.frame(2);
    EXPECT_FALSE(ui.shows("Already downloaded:")) << ui.text();
    EXPECT_FALSE(ui.hasItem("Open folder"));
    ASSERT_TRUE(ui.click("Download"));
    ASSERT_TRUE(ui.frameUntilShown("Already downloaded:")) << ui.text();
    EXPECT_TRUE(ui.hasItem("Open folder"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "starfall-odyssey-1.0.0.tar.gz"));

    ASSERT_TRUE(ui.click("Download"));
    ASSERT_TRUE(ui.frameUntil([&] {
        network::DownloadStatus status;
        return downloads->status(file.url, &status) && status.state == network::DownloadState::Done &&
               status.path.filename() == "starfall-odyssey-1.0.0 (2).tar.gz";
    })) << ui.text();
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "starfall-odyssey-1.0.0.tar.gz"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "starfall-odyssey-1.0.0 (2).tar.gz"));
    EXPECT_TRUE(ui.shows("Already downloaded:")) << ui.text();
}

// In the files table the name sits on the same line as the size and type
// beside it (all at the button's text height).
TEST(FileRow, TableNameIsAlignedWithTheSizeBesideIt) {
    api::GameFile file;
    file.url = "https://cdn.invalid/a.zip";
    file.name = "(1.0 MB)";  // the same glyphs as the size, so their boxes match
    file.size = 1000000;
    const std::vector<api::GameFile> files{file};
    UiHarness ui;
    ui.drive([&](float) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 200));
        ImGui::Begin("Files", nullptr, ImGuiWindowFlags_NoDecoration);
        fileTable(files, nullptr);
        ImGui::End();
    });
    ui.frame(2);
    ImGui::SetCurrentContext(ui.context());
    const auto name = boundsOfColour("Files", ImGui::GetColorU32(ImGuiCol_Text));
    const auto size = boundsOfColour("Files", ImGui::GetColorU32(ImGuiCol_TextDisabled));
    ASSERT_TRUE(name && size) << ui.text();
    EXPECT_NEAR(name->min.y, size->min.y, 0.5f);
    EXPECT_NEAR(name->max.y, size->max.y, 0.5f);
}

}  // namespace
