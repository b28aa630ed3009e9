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
#include <filesystem>
#include <string>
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
    // The frame that saw the transfer end may have been drawn before it did.
    EXPECT_TRUE(ui.frameUntilShown("Already downloaded:")) << ui.text();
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

// Names and folders of any length: the row stays one line, the text ends in
// "..." with the whole of it in a tooltip, and the buttons stay in the window,
// at 800 pixels wide and at display scales 1 and 2.
TEST(FileRow, LongNamesAndSavedFoldersAreCutAndTheButtonsStayInTheWindow) {
    TestHttpsServer server;
    TempDir folder;
    // A long folder, each part within what a file system takes.
    const std::filesystem::path deep = folder.path() / std::string(120, 'd') / std::string(120, 'e');
    std::filesystem::create_directories(deep);
    network::DownloadManager::Settings settings;
    settings.directory = deep;
    settings.transfer.caBundle = TestHttpsServer::caBundle();
    auto downloads = std::make_shared<network::DownloadManager>(settings);
    testsupport::ScriptedResponse body;
    body.body = "data";
    body.contentType = "application/octet-stream";
    server.respond("GET", "/files/a.zip", body);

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
    ui.drive([&](float) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("Files", nullptr, ImGuiWindowFlags_NoDecoration);
        if (table) {
            fileTable(files, downloads.get());
        } else {
            for (const api::GameFile& file : files) {
                ImGui::PushID(file.url.c_str());
                fileRow(file, downloads.get());
                ImGui::PopID();
            }
        }
        ImGui::End();
    });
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
