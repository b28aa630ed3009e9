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

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::TestHttpsServer;

// A loopback file server, a folder and a download manager saving into it.
class FileRow : public testing::Test {
protected:
    std::shared_ptr<network::DownloadManager> downloadsInto(const std::filesystem::path& directory,
                                                            const std::filesystem::path& fallback = {}) {
        network::DownloadManager::Settings settings;
        settings.directory = directory;
        settings.fallbackDirectory = fallback;
        settings.transfer.caBundle = TestHttpsServer::caBundle();
        return std::make_shared<network::DownloadManager>(settings);
    }

    // Serves `body` as a file at `path`; held until released when `hold`.
    void serve(const std::string& path, const std::string& body, bool hold = false) {
        testsupport::ScriptedResponse response;
        response.body = body;
        response.contentType = "application/octet-stream";
        response.hold = hold;
        server.respond("GET", path, response);
    }

    static api::GameFile fileAt(std::string url, std::string name, std::int64_t size) {
        api::GameFile file;
        file.url = std::move(url);
        file.name = std::move(name);
        file.size = size;
        return file;
    }

    // Draws `body` each frame in a window at the top left, 800 pixels wide.
    static void driveInWindow(UiHarness& ui, std::function<void()> body, float height = 200.0f) {
        ui.drive([body = std::move(body), height](float) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(800, height));
            ImGui::Begin("Files", nullptr, ImGuiWindowFlags_NoDecoration);
            body();
            ImGui::End();
        });
    }

    TestHttpsServer server;
    TempDir folder;
};

TEST_F(FileRow, AsksForFramesWhileItsTransferMovesOnly) {
    auto downloads = downloadsInto(folder.path());
    serve("/files/slow.zip", "slow", true);

    const api::GameFile file = fileAt(server.baseUrl() + "/files/slow.zip", "slow.zip", 4);
    UiHarness ui;
    driveInWindow(ui, [&] { fileRow(file, downloads.get()); });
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
    // Nothing comes: a few seconds on the bar says so, and the row stops
    // asking for frames (the manager wakes the window when bytes come).
    ASSERT_TRUE(ui.frameUntilShown("Stalled: 0 bytes / 4 bytes")) << ui.text();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(requestOfAFrame(), -1) << "stalled: nothing moves";
    downloads->pause(file.url);
    ASSERT_TRUE(ui.frameUntil([&] {
        network::DownloadStatus status;
        return downloads->status(file.url, &status) && status.state == network::DownloadState::Paused;
    }));
    ASSERT_TRUE(ui.shows("0 bytes / 4 bytes")) << ui.text();
    EXPECT_TRUE(ui.frameUntilShown("Paused")) << ui.text();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(requestOfAFrame(), -1) << "paused: nothing moves";
    // A cancelled transfer says so, not an earlier reason.
    downloads->cancel(file.url);
    EXPECT_TRUE(ui.frameUntilShown("Cancelled")) << ui.text();
    EXPECT_FALSE(ui.shows("Download cancelled")) << ui.text();
    server.release();
    downloads->cancelAll();
}

// A file downloaded before says so, with its folder one click away; a second
// download keeps the first file and numbers the new one before the whole
// extension.
TEST_F(FileRow, SaysAlreadyDownloadedAndNumbersASecondCopy) {
    auto downloads = downloadsInto(folder.path());
    serve("/files/starfall-odyssey-1.0.0.tar.gz", "tar");
    const api::GameFile file =
        fileAt(server.baseUrl() + "/files/starfall-odyssey-1.0.0.tar.gz", "starfall-odyssey-1.0.0.tar.gz", 3);
    UiHarness ui;
    driveInWindow(ui, [&] { fileRow(file, downloads.get()); });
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
    // The frame that saw the transfer end may have been drawn before it did.
    EXPECT_TRUE(ui.frameUntilShown("Already downloaded:")) << ui.text();
}

// A downloads folder that cannot take the file: the row names it and saves
// the file in the fallback folder at one click.
TEST_F(FileRow, AFolderThatCannotTakeTheFileOffersTheFallbackFolder) {
    const std::filesystem::path blocked = folder.path() / "Downloads";
    std::ofstream(blocked) << "x";  // a file where the folder should be
    const std::filesystem::path fallback = folder.path() / "fallback";
    auto downloads = downloadsInto(blocked, fallback);
    serve("/files/game.zip", "game");
    const std::vector<api::GameFile> files{fileAt(server.baseUrl() + "/files/game.zip", "game.zip", 4)};
    UiHarness ui;
    driveInWindow(ui, [&] { fileTable(files, downloads.get()); });
    ui.frame(2);
    ASSERT_TRUE(ui.click("Download"));
    ASSERT_TRUE(ui.frameUntilShown("Failed: Cannot create file in " + blocked.string() + ": Not a directory"))
        << ui.text();
    ASSERT_TRUE(ui.click("Retry in fallback folder"));
    ASSERT_TRUE(ui.frameUntilShown("Already downloaded:")) << ui.text();
    EXPECT_FALSE(ui.hasItem("Retry in fallback folder"));
    EXPECT_TRUE(std::filesystem::exists(fallback / "game.zip"));
}

// In the files table the name sits on the same line as the size and type
// beside it (all at the button's text height).
TEST_F(FileRow, TableNameIsAlignedWithTheSizeBesideIt) {
    api::GameFile file;
    file.url = "https://cdn.invalid/a.zip";
    file.name = "(1.0 MB)";  // the same glyphs as the size, so their boxes match
    file.size = 1000000;
    const std::vector<api::GameFile> files{file};
    UiHarness ui;
    driveInWindow(ui, [&] { fileTable(files, nullptr); });
    ui.frame(2);
    ImGui::SetCurrentContext(ui.context());
    const auto name = boundsOfColour("Files", ImGui::GetColorU32(ImGuiCol_Text));
    const auto size = boundsOfColour("Files", ImGui::GetColorU32(ImGuiCol_TextDisabled));
    ASSERT_TRUE(name && size) << ui.text();
    EXPECT_NEAR(name->min.y, size->min.y, 0.5f);
    EXPECT_NEAR(name->max.y, size->max.y, 0.5f);
}

// Names and folders of any length: the row stays one line, the text ends in
// "..." with the whole of it in a tooltip, and the buttons stay in the window,
// at 800 pixels wide and at display scales 1 and 2.
TEST_F(FileRow, LongNamesAndSavedFoldersAreCutAndTheButtonsStayInTheWindow) {
    // A long folder, each part within what a file system takes.
    const std::filesystem::path deep = folder.path() / std::string(120, 'd') / std::string(120, 'e');
    std::filesystem::create_directories(deep);
    auto downloads = downloadsInto(deep);
    serve("/files/a.zip", "data");

    std::string latin;
    for (int i = 0; i < 30; ++i) latin += "very-long-build-name-";
    std::string cjk;
    for (int i = 0; i < 60; ++i) cjk += "\xe9\x95\xb7\xe3\x81\x84";  // "長い"
    std::string longType;
    for (int i = 0; i < 12; ++i) longType += "installer-";
    std::vector<api::GameFile> files(2);
    files[0].url = server.baseUrl() + "/files/a.zip";
    files[0].name = latin + ".zip";
    files[0].size = 4;
    files[0].type = longType;
    files[1].url = "https://cdn.invalid/b.zip";
    files[1].name = cjk + ".zip";
    files[1].size = 4;

    bool table = true;
    UiHarness ui(800, 600);
    driveInWindow(
        ui,
        [&] {
            if (table) {
                fileTable(files, downloads.get());
                return;
            }
            for (const api::GameFile& file : files) {
                ImGui::PushID(file.url.c_str());
                fileRow(file, downloads.get());
                ImGui::PopID();
            }
        },
        600.0f);
    // The rows' Download buttons, top to bottom, each once.
    const auto buttons = [&] {
        std::vector<const UiItem*> found;
        for (const UiItem& item : ui.items()) {
            if (item.label == "Download" && std::none_of(found.begin(), found.end(), [&](const UiItem* seen) {
                    return seen->id == item.id;
                })) {
                found.push_back(&item);
            }
        }
        return found;
    };
    const auto hoverShows = [&](ImVec2 at, const std::string& whole) {
        ImGui::SetCurrentContext(ui.context());
        ImGui::GetIO().AddMousePosEvent(-1.0f, -1.0f);
        ui.frame(2);
        ImGui::GetIO().AddMousePosEvent(at.x, at.y);
        ui.frame(40);
        // A long tooltip is broken into lines.
        std::string shown = ui.text();
        std::erase(shown, '\n');
        return shown.find(whole) != std::string::npos;
    };
    std::string saved;
    for (bool inTable : {true, false}) {
        table = inTable;
        for (float scale : {1.0f, 2.0f}) {
            SCOPED_TRACE(std::string(inTable ? "table" : "rows") + " at scale " + std::to_string(scale));
            ImGui::SetCurrentContext(ui.context());
            ImGuiStyle& style = ImGui::GetStyle();
            style = ImGuiStyle();
            style.ScaleAllSizes(scale);
            style.FontScaleDpi = scale;
            ImGui::GetIO().AddMousePosEvent(-1.0f, -1.0f);
            ui.frame(2);
            const auto buttonsInWindow = [&] {
                const std::vector<const UiItem*> found = buttons();
                ASSERT_EQ(found.size(), 2u) << ui.text();
                const UiItem* first = found[0];
                const UiItem* second = found[1];
                for (const UiItem* button : {first, second}) {
                    EXPECT_GE(button->minX, 0.0f);
                    EXPECT_LE(button->maxX, 800.0f);
                }
                // One line a row: the second row starts right below the first.
                EXPECT_LT(second->minY - first->minY, 2.0f * (first->maxY - first->minY));
            };
            buttonsInWindow();
            EXPECT_FALSE(ui.shows(latin)) << ui.text();
            EXPECT_GE(ui.count("..."), 2) << ui.text();
            // The name's start, beside the size, the cut type and the action.
            EXPECT_TRUE(ui.shows("very-")) << ui.text();
            // Copied: a frame replaces the items.
            const UiItem second = *buttons().at(1);
            const float secondY = second.minY;
            // The name's cell starts at the window's left, on the button's line.
            EXPECT_TRUE(hoverShows(ImVec2(40.0f * scale, buttons().at(0)->center().y), latin + ".zip"))
                << ui.text();
            EXPECT_TRUE(hoverShows(ImVec2(40.0f * scale, second.center().y), cjk + ".zip")) << ui.text();
            // The type is cut likewise, just left of the action.
            EXPECT_FALSE(ui.shows(longType)) << ui.text();
            EXPECT_TRUE(hoverShows(ImVec2(buttons().at(0)->minX - 24.0f * scale, buttons().at(0)->center().y),
                                   "(" + longType + ")"))
                << ui.text();

            // A finished download's folder is cut the same way, beside the
            // button, and the next row does not move.
            if (inTable && scale == 1.0f) {
                ASSERT_TRUE(downloads->start(files[0].url, files[0].url, *files[0].name, 4));
                ASSERT_TRUE(ui.frameUntil([&] {
                    network::DownloadStatus status;
                    return downloads->status(files[0].url, &status) &&
                           status.state == network::DownloadState::Done;
                })) << ui.text();
            }
            ImGui::GetIO().AddMousePosEvent(-1.0f, -1.0f);
            ui.frame(2);
            buttonsInWindow();
            network::DownloadStatus done;
            ASSERT_TRUE(downloads->status(files[0].url, &done));
            saved = "Saved to " + done.path.string();
            EXPECT_NEAR(buttons().at(1)->minY, secondY, 0.5f) << "the next row stays under the pointer";
            EXPECT_FALSE(ui.shows(saved)) << ui.text();
            if (!inTable) {
                continue;  // a row alone leaves the folder what its name leaves
            }
            // Whole where the column has room for it, else cut, whole in the tooltip.
            EXPECT_TRUE(ui.shows(scale == 1.0f ? "Already downloaded:" : "...")) << ui.text();
            const UiItem first = *buttons().at(0);
            // "Open folder" fits the action's column, on the button's line.
            const UiItem* open = ui.findItem("Open folder");
            ASSERT_NE(open, nullptr) << ui.text();
            EXPECT_GT(open->minX, first.maxX);
            EXPECT_LE(open->maxX, 800.0f - ImGui::GetStyle().WindowPadding.x) << ui.text();
            EXPECT_LT(std::abs(open->center().y - first.center().y), 0.5f * (first.maxY - first.minY));
            EXPECT_TRUE(hoverShows(open->center(), saved)) << ui.text();
        }
    }
    downloads->cancelAll();
}

}  // namespace
