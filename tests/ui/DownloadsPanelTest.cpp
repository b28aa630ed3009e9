// The downloads panel in real ImGui frames over a download manager talking to
// a loopback server: the header's entry with its count, each state's texts
// and actions, and what the actions do.
#include "library/Library.h"
#include "network/DownloadManager.h"
#include "platform/FrameWaker.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/TestHttpsServer.h"
#include "support/TestPaths.h"
#include "support/UiHarness.h"
#include "ui/DownloadsPanel.h"
#include "ui/PageFrame.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

using testsupport::TestHttpsServer;

testsupport::ScriptedResponse file(const std::string& body, bool hold = false) {
    testsupport::ScriptedResponse response;
    response.body = body;
    response.contentType = "application/octet-stream";
    response.hold = hold;
    return response;
}

class DownloadsPanelTest : public testing::Test {
protected:
    DownloadsPanelTest()
        : downloads(std::make_shared<network::DownloadManager>(settings(folder.path()))),
          panel(downloads, [this](const std::string& opened) {
              openedFolders.push_back(opened);
              return true;
          }) {
        ui.drive([this](float) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::Begin("Bar");
            panel.renderButton();
            ImGui::End();
            if (library) {
                library->update();
            }
            panel.renderWindow(width, 800);
        });
    }

    ~DownloadsPanelTest() override {
        server.release();
        downloads->cancelAll();
        std::error_code error;
        std::filesystem::remove_all(fallbackFolder(folder.path()), error);
    }

    static network::DownloadManager::Settings settings(const std::filesystem::path& folder) {
        network::DownloadManager::Settings result;
        result.directory = folder;
        result.fallbackDirectory = fallbackFolder(folder);
        result.transfer.caBundle = TestHttpsServer::caBundle();
        return result;
    }
    // Beside the downloads folder, so that it survives that folder's loss.
    static std::filesystem::path fallbackFolder(const std::filesystem::path& folder) {
        return folder.parent_path() / (folder.filename().string() + "-fallback");
    }

    std::string url(const std::string& path) const { return server.baseUrl() + path; }

    // The header entry's label carries the count of active transfers.
    bool openPanel() {
        for (const char* label : {"Downloads", "Downloads (1)", "Downloads (2)"}) {
            if (ui.click(label)) {
                return true;
            }
        }
        return false;
    }

    TestHttpsServer server;
    TempDir folder;
    std::shared_ptr<network::DownloadManager> downloads;
    std::vector<std::string> openedFolders;
    DownloadsPanel panel;
    UiHarness ui;
    int width = 1280;
    // Installs through the panel's downloads, when a test makes one.
    std::shared_ptr<library::Library> library;
};

TEST_F(DownloadsPanelTest, TheHeaderEntryCountsActiveTransfersAndOpensThePanel) {
    ui.frame();
    EXPECT_TRUE(ui.shows("[ Downloads ]")) << ui.text();
    EXPECT_FALSE(panel.isOpen());
    server.respond("GET", "/files/slow.zip", file("slow", true));
    ASSERT_TRUE(downloads->start("slow", url("/files/slow.zip"), "slow.zip", 4));
    ASSERT_TRUE(ui.frameUntilShown("[ Downloads (1) ]")) << ui.text();
    ASSERT_TRUE(ui.click("Downloads (1)"));
    ui.frame();
    EXPECT_TRUE(panel.isOpen());
    EXPECT_TRUE(ui.shows("Folder: " + folder.path().string())) << ui.text();
    EXPECT_TRUE(ui.shows("slow.zip"));
    EXPECT_TRUE(ui.shows("0 bytes / 4 bytes"));
    EXPECT_TRUE(ui.hasItem("Pause"));
    EXPECT_TRUE(ui.hasItem("Cancel"));
}

TEST_F(DownloadsPanelTest, AskForFramesWhileTransfersAreActiveOnly) {
    server.respond("GET", "/files/slow.zip", file("slow", true));
    ASSERT_TRUE(downloads->start("slow", url("/files/slow.zip"), "slow.zip", 4));
    ASSERT_TRUE(ui.frameUntilShown("[ Downloads (1) ]")) << ui.text();
    // Running (a queued transfer changes with its state, and the manager
    // wakes the window then).
    ASSERT_TRUE(server.waitForHeld(1));
    platform::takeAnimationRequest();
    ui.frame();
    EXPECT_EQ(platform::takeAnimationRequest(), 500) << "the count follows the transfer";
    ASSERT_TRUE(openPanel());
    ui.frame();
    platform::takeAnimationRequest();
    ui.frame();
    EXPECT_EQ(platform::takeAnimationRequest(), 100) << "the open panel's rows follow it";

    server.release();
    ASSERT_TRUE(ui.frameUntilShown("Saved to " + (folder.path() / "slow.zip").string())) << ui.text();
    platform::takeAnimationRequest();
    ui.frame();
    EXPECT_EQ(platform::takeAnimationRequest(), -1) << "nothing moves any more";
}

TEST_F(DownloadsPanelTest, EachEndStateShowsItsTextAndActions) {
    server.respond("GET", "/files/game.zip", file("game"));
    ASSERT_TRUE(downloads->start("done", url("/files/game.zip"), "game.zip", 4));
    ASSERT_TRUE(downloads->start("failed", url("/files/missing.zip"), "missing.zip", std::nullopt));
    ASSERT_TRUE(openPanel());
    const std::string saved = (folder.path() / "game.zip").string();
    ASSERT_TRUE(ui.frameUntil([&] {
        return ui.shows("Saved to " + saved) && ui.shows("Failed: Download failed: HTTP status 404");
    })) << ui.text();
    // Newest first.
    EXPECT_LT(ui.text().find("missing.zip"), ui.text().find("game.zip"));
    EXPECT_TRUE(ui.hasItem("Retry"));
    EXPECT_FALSE(ui.hasItem("Resume"));

    ASSERT_TRUE(ui.click("Open folder"));
    EXPECT_EQ(openedFolders, std::vector<std::string>{folder.path().string()});

    ASSERT_TRUE(ui.click("Clear finished"));
    ui.frame();
    EXPECT_TRUE(ui.shows("No downloads yet.")) << ui.text();
    EXPECT_TRUE(std::filesystem::exists(saved)) << "clearing the list keeps the files";
}

// A download the library made for an install: once in, the row tells what
// became of the install (its archive is gone by then), with Cancel while it
// unpacks and the install folder to open once installed.
TEST_F(DownloadsPanelTest, AnInstallsDownloadShowsTheInstallNotTheRemovedArchive) {
    const TempDir data;
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = true;  // guarded by mutex
    library::Library::Settings settings;
    settings.dataFolder = data.path();
    settings.beforeUnpacking = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !hold; });
    };
    library = std::make_shared<library::Library>(settings, downloads);
    panel.setLibrary(library);
    server.respond("GET", "/files/game.sh", file("#!/bin/sh\necho game\n"));
    library::InstallRequest request;
    request.owner = "aurora";
    request.game = "starfall";
    request.buildId = "b101";
    request.name = "Starfall";
    request.version = "1.0";
    request.url = url("/files/game.sh");
    request.fileName = "game.sh";
    ASSERT_TRUE(library->install(request));
    ASSERT_TRUE(openPanel());
    ASSERT_TRUE(ui.frameUntilShown("Unpacking...")) << ui.text();
    EXPECT_TRUE(ui.shows("0 files, 0 bytes")) << ui.text();
    EXPECT_FALSE(ui.shows("Saved to")) << ui.text();
    EXPECT_FALSE(ui.hasItem("Open folder"));
    ASSERT_TRUE(ui.click("Cancel"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
    }
    changed.notify_all();
    ASSERT_TRUE(ui.frameUntilShown("Cancelled")) << ui.text();
    EXPECT_EQ(library->find("aurora", "starfall"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "game.sh")) << "nothing stays behind";
    EXPECT_FALSE(std::filesystem::exists(data.path() / "games/aurora/starfall/b101"));

    // Installed: the row says so and opens the install folder.
    ASSERT_TRUE(library->install(request));
    ASSERT_TRUE(ui.frameUntilShown("Installed")) << ui.text();
    EXPECT_FALSE(ui.shows("Saved to")) << ui.text();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "game.sh"));
    ASSERT_TRUE(ui.click("Open folder"));
    EXPECT_EQ(openedFolders, std::vector<std::string>{(data.path() / "games/aurora/starfall/b101").string()});

    // Uninstalled: the row no longer offers a folder.
    ASSERT_TRUE(library->uninstall("aurora", "starfall"));
    ASSERT_TRUE(ui.frameUntilShown("Not installed")) << ui.text();
    EXPECT_FALSE(ui.hasItem("Open folder"));

    // A download that fails, retried from the panel: the install goes on.
    testsupport::ScriptedResponse missing;
    missing.status = 404;
    server.respond("GET", "/files/game.sh", missing);
    ASSERT_TRUE(library->install(request));
    ASSERT_TRUE(ui.frameUntil([&] { return ui.hasItem("Retry"); })) << ui.text();
    server.respond("GET", "/files/game.sh", file("#!/bin/sh\necho game\n"));
    ASSERT_TRUE(ui.click("Retry"));
    ASSERT_TRUE(ui.frameUntilShown("Installed")) << ui.text();
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "game.sh")) << "the archive went into the install";
    EXPECT_TRUE(std::filesystem::is_regular_file(data.path() / "games/aurora/starfall/b101/game.sh"));
}

// A server that sends the first megabyte of five and then nothing: the row
// shows the bytes that are in, not a transfer that has yet to start; a few
// seconds later it says it is stalled, not its last speed, and the window
// stops drawing frames for it.
TEST_F(DownloadsPanelTest, ARunningTransferWithBytesInIsNotStartingAndAStalledOneSaysSo) {
    using namespace std::chrono_literals;
    const auto& certificate = testsupport::TestCertificates::shared().localhost();
    ChildProcess peer(testsupport::downloadTestPeer(), {"serve", certificate.certPath, certificate.keyPath},
                      {}, (folder.path() / "peer.log").string());
    ASSERT_TRUE(peer.waitForLog("LISTENING ", 10s)) << peer.log();
    const std::string log = peer.log();
    const std::string port = std::to_string(std::atoi(log.c_str() + log.find("LISTENING ") + 10));
    const std::string stalled = "https://localhost:" + port + "/files/stall.bin?size=5000000&stall=1000000";
    ASSERT_TRUE(downloads->start("stalled", stalled, "stall.bin", 5000000));
    ASSERT_TRUE(openPanel());
    // Until the server stops sending, at a megabyte in.
    network::DownloadStatus status;
    ASSERT_TRUE(ui.frameUntil([&] {
        return downloads->status("stalled", &status) && status.received >= 1000000;
    })) << ui.text()
        << status.message;
    ui.frame();
    EXPECT_TRUE(ui.shows(" / 5.0 MB")) << ui.text();
    EXPECT_FALSE(ui.shows("Starting...")) << ui.text();
    // No speed is measured within the first second; a slower start has one.
    EXPECT_TRUE(ui.shows("Receiving...") || ui.shows("B/s")) << ui.text();

    ASSERT_TRUE(ui.frameUntilShown("Stalled: waiting for the server...")) << ui.text();
    EXPECT_FALSE(ui.shows("B/s")) << ui.text();
    EXPECT_FALSE(ui.shows("Receiving...")) << ui.text();
    EXPECT_TRUE(ui.hasItem("Pause"));
    for (int i = 0; i < 3; ++i) {
        platform::takeAnimationRequest();
        ui.frame();
        EXPECT_EQ(platform::takeAnimationRequest(), -1) << "stalled: nothing moves";
    }
    downloads->cancelAll();
}

// The downloads folder cannot take the file: the row names the folder,
// offers the fallback folder and saves there at one click.
TEST_F(DownloadsPanelTest, AFolderThatCannotTakeTheFileOffersTheFallbackFolder) {
    server.respond("GET", "/files/game.zip", file("game"));
    std::filesystem::remove_all(folder.path());
    std::ofstream(folder.path()) << "x";  // a file where the folder was
    ASSERT_TRUE(downloads->start("game", url("/files/game.zip"), "game.zip", 4));
    ASSERT_TRUE(ui.frameUntilShown("[ Downloads ]")) << ui.text();
    ASSERT_TRUE(openPanel()) << ui.text();
    ASSERT_TRUE(
        ui.frameUntilShown("Failed: Cannot create file in " + folder.path().string() + ": Not a directory"))
        << ui.text();
    const std::filesystem::path fallback = fallbackFolder(folder.path());
    EXPECT_TRUE(ui.shows("Fallback folder: " + fallback.string())) << ui.text();
    ASSERT_TRUE(ui.click("Retry in fallback folder"));
    ASSERT_TRUE(ui.frameUntilShown("Saved to " + (fallback / "game.zip").string())) << ui.text();
    EXPECT_FALSE(ui.hasItem("Retry in fallback folder"));
    EXPECT_FALSE(ui.shows("Failed:")) << ui.text();
}

TEST_F(DownloadsPanelTest, PauseResumeAndCancelActOnTheTransfer) {
    server.respond("GET", "/files/slow.zip", file("slow", true));
    ASSERT_TRUE(downloads->start("slow", url("/files/slow.zip"), "slow.zip", 4));
    ASSERT_TRUE(openPanel());
    ASSERT_TRUE(ui.frameUntil([&] { return ui.hasItem("Pause"); })) << ui.text();
    ASSERT_TRUE(ui.click("Pause"));
    ASSERT_TRUE(ui.frameUntilShown("Paused")) << ui.text();
    EXPECT_TRUE(ui.hasItem("Resume"));
    ASSERT_TRUE(ui.click("Cancel"));
    ASSERT_TRUE(ui.frameUntilShown("Cancelled")) << ui.text();
    EXPECT_FALSE(ui.hasItem("Resume"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace

TEST_F(DownloadsPanelTest, PanelAndItsActionsFitTheSmallestWindowAtALargeContentScale) {
    width = 800;
    ui.setDisplaySize(800, 800);
    ImGuiStyle& style = ImGui::GetStyle();
    style.ScaleAllSizes(2.0f);
    style.FontScaleDpi = 2.0f;
    server.respond("GET", "/files/game.zip", file("game"));
    ASSERT_TRUE(downloads->start("done", url("/files/game.zip"), "game.zip", 4));
    ASSERT_TRUE(openPanel());
    ASSERT_TRUE(ui.frameUntilShown("Open folder")) << ui.text();
    ui.frame();

    ImVec2 min;
    ImVec2 max;
    ASSERT_TRUE(ui.findWindow("Downloads##Panel", &min, &max));
    EXPECT_GE(min.x, 0.0f);
    EXPECT_LE(max.x, 800.0f);
    for (const char* label : {"Clear finished", "Open folder"}) {
        const UiItem* item = ui.findItem(label);
        ASSERT_NE(item, nullptr) << label;
        EXPECT_GE(item->minX, min.x) << label;
        EXPECT_LE(item->maxX, max.x) << label;
    }
}

// The panel stays in front of a page that takes a click, hides nothing of its
// rows behind translucency, and Escape closes it without the page taking the
// key, the keyboard going back to the page.
TEST_F(DownloadsPanelTest, StaysInFrontOpaqueAndEscapeClosesItBackToThePage) {
    int pageEscapes = 0;
    ui.drive([&](float) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("Bar");
        panel.renderButton();
        ImGui::End();
        panel.renderWindow(width, 800);
        ImGui::SetNextWindowPos(ImVec2(0.0f, 60.0f));
        ImGui::SetNextWindowSize(ImVec2(1280.0f, 740.0f));
        ImGui::Begin("Page", nullptr, pageWindowFlags);
        ImGui::Button("Card", ImVec2(1200.0f, 600.0f));
        if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
            ++pageEscapes;
        }
        ImGui::End();
    });
    ui.frame();
    ASSERT_TRUE(ui.click("Card"));
    ASSERT_TRUE(openPanel());
    ui.frame();
    ASSERT_TRUE(panel.isOpen());
    const auto frontWindow = [] {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        for (int i = g.Windows.Size - 1; i >= 0; --i) {
            if (g.Windows[i]->Active && g.Windows[i]->ParentWindow == nullptr) {
                return std::string(g.Windows[i]->Name);
            }
        }
        return std::string();
    };
    ImGuiWindow* window = ImGui::FindWindowByName("Downloads##Panel");
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(window->DrawList->VtxBuffer.empty());
    EXPECT_EQ((window->DrawList->VtxBuffer[0].col >> IM_COL32_A_SHIFT) & 0xFF, 255u) << "see-through";

    // A click on the page under the panel's left: the panel stays in front.
    ui.clickAt(ImVec2(100.0f, 300.0f));
    ui.frame();
    EXPECT_EQ(frontWindow(), "Downloads##Panel");
    EXPECT_TRUE(panel.isOpen());

    ui.pressKey(ImGuiKey_Escape);
    ui.frame();
    EXPECT_FALSE(panel.isOpen());
    EXPECT_EQ(pageEscapes, 0);
    ASSERT_NE(ImGui::GetCurrentContext()->NavWindow, nullptr);
    EXPECT_STREQ(ImGui::GetCurrentContext()->NavWindow->Name, "Page");
}
