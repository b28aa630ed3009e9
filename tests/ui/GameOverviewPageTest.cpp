// The game overview in real ImGui frames against a loopback server: title,
// tabs and their texts, the primary image choice, the platform line, the
// changelog tab leading to the changelog page, a popped page whose answer
// arrives later, and the latest build's files with their downloads.
#include "PageTestSupport.h"

#include "network/DownloadManager.h"
#include "support/DrawListProbe.h"
#include "support/TempDir.h"
#include "ui/GameChangelogDetailPage.h"
#include "ui/GameOverviewPage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using testsupport::TestHttpsServer;

// The changelog and its entries live below this path, so the tests build their paths by appending
// to it.
const std::string overviewPath = "/api/v1/public/user/alice/games/space-game";

// Covers the variants the page has to cope with: a file address under "cdn_url" or "url", a file
// without a name, a date with and without a time, and an undated entry placed between two dated
// ones. The 101-byte description is long enough to be cut.
const std::string fullOverview = R"({
  "asset": {"uid": "space-game", "name": "Space Game", "description": "Fly far away."},
  "builds": [{"build_id": "b-12", "version": "1.2.0", "os": "linux", "arch": "x86_64", "channel": "beta",
              "created_at": "2024-05-01"}],
  "images": [{"url": "https://img.invalid/1.png"}],
  "files": [{"cdn_url": "https://cdn.invalid/space.zip", "filename": "space.zip"},
            {"url": "https://cdn.invalid/nameless.bin"}],
  "changelog": [{"uid": "e1", "title": "First release", "description": ")" +
                                 std::string(101, 'c') + R"(", "created_at": "2024-05-01"},
                {"uid": "e2", "title": "Hotfix"},
                {"uid": "e3", "title": "Second release", "created_at": "2024-06-02T08:00:00Z"}]
})";

class GameOverviewPageTest : public PageTest {
protected:
    // The null argument is the image cache, so no textures are loaded. The download manager at the
    // end is left out; OverviewDownloadTest needs one and therefore creates its page itself.
    void pushOverview() {
        router->push(
            std::make_unique<GameOverviewPage>(client, worker, router, nullptr, "alice", "space-game"));
    }
};

TEST_F(GameOverviewPageTest, LoadsTheGameIntoItsTabs) {
    // The answer is held so that the generic title and the loading text can be seen before the
    // game's name replaces them.
    server.respond("GET", overviewPath, held(TestHttpsServer::success(fullOverview)));
    pushOverview();
    ui.frame();
    ASSERT_TRUE(server.waitForHeld(1));
    ui.frame();
    EXPECT_TRUE(ui.shows("Loading game overview..."));
    EXPECT_TRUE(ui.shows("[ <- Back ]"));
    EXPECT_EQ(router->currentPage()->getTitle(), "Game Overview");
    server.release();
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:")) << ui.text();
    EXPECT_EQ(router->currentPage()->getTitle(), "Game: Space Game");
    // The platform value joins os and arch with a slash and adds the channel after a space. The
    // file without a name appears under its URL.
    for (const char* line :
         {"Space Game", "Description:", "Fly far away.", "| Build ID: | b-12 |", "| Version: | 1.2.0 |",
          "| Platform: | linux/x86_64 beta |", "| Created: | 1 May 2024 |", "Files:", "space.zip",
          "https://cdn.invalid/nameless.bin"}) {
        EXPECT_TRUE(ui.shows(line)) << line << "\n" << ui.text();
    }
    EXPECT_FALSE(ui.shows("Primary Image:")) << "no image cache, no texture";

    ASSERT_TRUE(ui.click("Changelog"));
    // The click only selects the tab; one more frame is drawn so that its content is in the text
    // being checked.
    ui.frame();
    EXPECT_TRUE(ui.shows("Changelog Entries:"));
    // The 101-byte description is cut to 97 bytes plus three dots, 100 in all. This is shorter
    // than the cut on the changelog page, which keeps 147.
    EXPECT_TRUE(ui.shows(std::string(97, 'c') + "..."));
    EXPECT_FALSE(ui.shows(std::string(98, 'c')));
    EXPECT_TRUE(ui.shows("Created: 1 May 2024"));
    EXPECT_TRUE(ui.shows("[ View All Changelog Entries ]"));
    // Switching tabs sends nothing: every tab seen here is filled from the one overview answer.
    EXPECT_EQ(targetsFor(overviewPath), std::vector<std::string>{overviewPath});
}

TEST_F(GameOverviewPageTest, EmptyTabsSayWhatIsMissing) {
    // The asset has an "id" here where fullOverview has a "uid"; the page is expected to load with
    // either. Builds, images, files and changelog are absent altogether.
    server.respond("GET", overviewPath,
                   TestHttpsServer::success(R"({"asset": {"id": "space-game", "name": "Bare"}})"));
    pushOverview();
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:"));
    // The optional sections disappear together with their headings, while "Latest Build:" stays
    // even without a build.
    EXPECT_FALSE(ui.shows("Description:"));
    EXPECT_FALSE(ui.shows("Platform:"));
    EXPECT_FALSE(ui.shows("Files:"));
    ASSERT_TRUE(ui.click("Images"));
    ui.frame();
    EXPECT_TRUE(ui.shows("No images available."));
    ASSERT_TRUE(ui.click("Changelog"));
    ui.frame();
    EXPECT_TRUE(ui.shows("No changelog entries available."));
    EXPECT_FALSE(ui.hasItem("View All Changelog Entries"));
}

// A build field longer than the others (here than the date under it) is
// shown whole: the value column takes the widest value's width.
TEST_F(GameOverviewPageTest, BuildFieldsWiderThanTheDateAreShownWhole) {
    // The platform value "windows/arm64 stable" is wider than the date "1 May 2024" below it. A
    // column sized by the date would clip it.
    server.respond("GET", overviewPath,
                   TestHttpsServer::success(R"({"asset": {"id": "space-game", "name": "S"},
        "builds": [{"build_id": "b", "version": "1", "os": "windows", "arch": "arm64", "channel": "stable",
                    "created_at": "2024-05-01"}]})"));
    pushOverview();
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:")) << ui.text();
    // ImGui sizes columns from what earlier frames measured, so a few more frames let the width
    // settle before it is read.
    ui.frame(3);
    // GetColorU32 and CalcTextSize work on the current ImGui context, so it has to be set before
    // either is called.
    ImGui::SetCurrentContext(ui.context());
    const UiItem* tab = ui.findItem("Changelog");
    ASSERT_NE(tab, nullptr) << ui.text();
    // Below the tabs only the values are in the text colour.
    const auto values = boundsOfColour("Game Overview", ImGui::GetColorU32(ImGuiCol_Text), tab->maxY + 1.0f);
    ASSERT_TRUE(values.has_value());
    // Clipped text would leave drawn bounds narrower than the full string. One pixel of tolerance
    // allows for rounding.
    EXPECT_GE(values->size().x, ImGui::CalcTextSize("windows/arm64 stable").x - 1.0f);
}

TEST_F(GameOverviewPageTest, FailureShowsTheErrorAndRetryLoadsAgain) {
    // The first request gets the 404 and the next one the game, so "Again" can appear only if
    // Retry really sends a second request. The 404 has an empty body, so its message does not come
    // from the server's JSON.
    server.respondSequence(
        "GET", overviewPath,
        {failure(404, ""), TestHttpsServer::success(R"({"asset": {"id": "x", "name": "Again"}})")});
    pushOverview();
    ASSERT_TRUE(ui.frameUntilShown("Error: Not found")) << ui.text();
    ASSERT_TRUE(ui.click("Retry"));
    ASSERT_TRUE(ui.frameUntilShown("Again")) << ui.text();
}

// A game opens on its Overview whichever tab was shown last; the changelog
// tab lists the newest entry first (undated ones last), an entry opens that
// entry and "View All" the whole changelog.
TEST_F(GameOverviewPageTest, ChangelogTabListsNewestFirstAndOpensWhatWasClicked) {
    server.respond("GET", overviewPath, TestHttpsServer::success(fullOverview));
    struct Case {
        const char* opener;
        std::string path;
        const char* title;
    };
    // These are the titles the pages have before their data arrives. The two paths get no scripted
    // answer in this test, and a loaded entry would be called "Changelog: " plus its own title.
    const std::vector<Case> cases = {
        {"Hotfix", overviewPath + "/changelog/e2", "Changelog Detail"},
        {"View All Changelog Entries", overviewPath + "/changelog", "Changelog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opener);
        router->clear();
        pushOverview();
        ASSERT_TRUE(ui.frameUntil([&] { return ui.hasItem("Changelog"); }));
        ui.frame();
        // The second pass is the telling one: the first pass left its page with the Changelog tab
        // selected, and the new page must not take that over.
        EXPECT_TRUE(ui.shows("Description:")) << "a new game opens on its Overview: " << ui.text();
        ASSERT_TRUE(ui.click("Changelog"));
        ui.frame();
        const UiItem* newest = ui.findItem("Second release");
        const UiItem* older = ui.findItem("First release");
        const UiItem* undated = ui.findItem("Hotfix");
        ASSERT_TRUE(newest != nullptr && older != nullptr && undated != nullptr) << ui.text();
        // Compares the positions on screen: a smaller minY is higher up, so the newest entry has
        // to be above the older one and the undated one below both.
        EXPECT_LT(newest->minY, older->minY);
        EXPECT_LT(older->minY, undated->minY);
        // Taken before the click, so that the wait below ends with a request made by the opened
        // page and not with the overview's own.
        const std::size_t before = server.requestCount();
        ASSERT_TRUE(ui.click(c.opener));
        ASSERT_NE(router->currentPage(), nullptr);
        EXPECT_EQ(router->currentPage()->getTitle(), c.title);
        ASSERT_TRUE(ui.frameUntil([&] { return server.requestCount() > before; }));
        // The path has to match as well as the title: an entry goes to its own uid, "View All" to
        // the whole list.
        EXPECT_EQ(targetsFor(c.path).size(), 1u);
        // Empties the log so that the next case counts only its own requests.
        server.clearRequests();
    }
}

TEST_F(GameOverviewPageTest, PoppedPageIgnoresItsLateAnswer) {
    server.respond("GET", overviewPath, held(TestHttpsServer::success(fullOverview)));
    pushOverview();
    ui.frame();
    // Popping the page makes sense as a test only while its request is in flight, so the arrival
    // at the server is awaited first. The answer is released after the page has gone.
    ASSERT_TRUE(server.waitForHeld(1));
    ASSERT_TRUE(ui.click("<- Back"));
    EXPECT_EQ(router->currentPage(), nullptr);
    server.release();
    EXPECT_TRUE(drainWorker());
}

class OverviewDownloadTest : public GameOverviewPageTest {
protected:
    // The manager writes into a temporary folder of this fixture and uses the test server's CA
    // bundle for its transfers, which are separate from the page's API client.
    OverviewDownloadTest() {
        network::DownloadManager::Settings settings;
        settings.directory = folder.path();
        settings.transfer.caBundle = TestHttpsServer::caBundle();
        downloads = std::make_shared<network::DownloadManager>(settings);
    }

    // The tests use this both in the JSON and to ask the manager for a status, so the two strings
    // are identical.
    std::string fileUrl(const std::string& name) const { return server.baseUrl() + "/files/" + name; }

    // With `hold` set the response waits at the server, which keeps a transfer running for as long
    // as a test wants.
    static testsupport::ScriptedResponse file(const std::string& body, bool hold) {
        testsupport::ScriptedResponse response;
        response.body = body;
        response.contentType = "application/octet-stream";
        response.hold = hold;
        return response;
    }

    TempDir folder;
    std::shared_ptr<network::DownloadManager> downloads;
};

TEST_F(OverviewDownloadTest, LatestBuildFilesDownloadAsOnTheChangelogEntry) {
    const std::string body(4096, 'q');
    // This file is not released during the test, so its transfer stays open while the other one
    // starts and finishes beside it.
    server.respond("GET", "/files/slow.zip", file("never", true));
    server.respond("GET", "/files/quick.zip", file(body, false));
    // One file gives its address as "url", the other as "cdn_url", and both have to be
    // downloadable. The size of quick.zip matches its 4096-byte body, as a different one would
    // count as a mismatch.
    server.respond(
        "GET", overviewPath,
        TestHttpsServer::success(
            R"({"asset": {"uid": "space-game", "name": "Space Game"}, "builds": [{"version": "3.0"}],
                           "files": [{"url": ")" +
            fileUrl("slow.zip") + R"(", "filename": "slow.zip", "size": 1572864, "type": "linux"},
                                     {"cdn_url": ")" +
            fileUrl("quick.zip") + R"(", "filename": "quick.zip", "size": 4096}]})"));
    // The entry lists slow.zip under the very same URL as the overview; that is what lets both
    // pages show one transfer.
    server.respond(
        "GET", "/api/v1/public/user/alice/games/space-game/changelog/e-1",
        TestHttpsServer::success(R"({"header": {"uid": "e-1", "title": "T"}, "files": [{"url": ")" +
                                 fileUrl("slow.zip") + R"(", "filename": "slow.zip",
                                            "size": 1572864}]})"));
    router->push(std::make_unique<GameOverviewPage>(client, worker, router, nullptr, "alice", "space-game",
                                                    downloads));
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:")) << ui.text();
    const std::string& text = ui.text();
    const std::size_t slow = text.find("slow.zip");
    const std::size_t quick = text.find("quick.zip");
    ASSERT_NE(slow, std::string::npos) << text;
    EXPECT_LT(text.find("Files:"), slow);
    // find() returns the first occurrence, so the order checked is that of the first row: name,
    // size, type, button, and only then the second file's name.
    EXPECT_LT(slow, text.find("(1.6 MB)"));
    EXPECT_LT(text.find("(linux)"), text.find("[ Download ]"));
    EXPECT_LT(text.find("[ Download ]"), quick) << "each row ends with its button";
    EXPECT_EQ(ui.count("[ Download ]"), 2) << text;

    // The first row's transfer runs in the manager and shows in its row.
    ASSERT_TRUE(ui.click("Download", 0));
    ASSERT_TRUE(ui.frameUntilShown("0 bytes / 1.6 MB")) << ui.text();
    network::DownloadStatus status;
    ASSERT_TRUE(downloads->status(fileUrl("slow.zip"), &status));
    // Only the finished state is ruled out, so the check does not depend on how far the held
    // transfer has got.
    EXPECT_NE(status.state, network::DownloadState::Done);
    // The first row has swapped its button for Cancel, which leaves the second row's.
    EXPECT_EQ(ui.count("[ Download ]"), 1);
    EXPECT_TRUE(ui.hasItem("Cancel"));
    // Index 0 now means quick.zip, because the running first row no longer has a Download button
    // to count.
    ASSERT_TRUE(ui.click("Download", 0));
    const std::string saved = (folder.path() / "quick.zip").string();
    // quick.zip completes although slow.zip is still held, so one transfer does not block the
    // other.
    ASSERT_TRUE(ui.frameUntilShown("Already downloaded:")) << ui.text();
    EXPECT_TRUE(ui.hasItem("Open folder"));
    std::ifstream in(saved, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), body);

    // The changelog entry listing the same file shows the same transfer, and
    // cancelling it there is seen back on the overview.
    router->push(std::make_unique<GameChangelogDetailPage>(client, worker, router, "alice", "space-game",
                                                           "e-1", downloads));
    ASSERT_TRUE(ui.frameUntilShown("Build Files:")) << ui.text();
    EXPECT_TRUE(ui.shows("0 bytes / 1.6 MB")) << ui.text();
    // The entry has a single file and that file is running, so no Download button may be left on
    // the page.
    EXPECT_FALSE(ui.hasItem("Download"));
    ASSERT_TRUE(ui.click("Cancel"));
    ASSERT_TRUE(ui.frameUntilShown("Cancelled")) << ui.text();
    ASSERT_TRUE(ui.click("<- Back"));
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:")) << ui.text();
    EXPECT_TRUE(ui.shows("Cancelled")) << ui.text();
    // Both rows count: the cancelled one offers its download again, and the finished one keeps its
    // button beside the "Already downloaded:" text.
    EXPECT_EQ(ui.count("[ Download ]"), 2) << ui.text();
    EXPECT_TRUE(ui.shows("Already downloaded:"));
    // The cancelled transfer must not leave a file under its final name.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "slow.zip"));
}

TEST(GameOverviewPageRulesTest, PrimaryImageAndGalleryFallBackInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> images;
        std::optional<std::string> cover;
        std::optional<std::string> thumbnail;
        std::string primary;
        std::vector<std::string> gallery;
    };
    // A non-empty image list wins even if its first URL is empty, so {""} gives "" and not the
    // cover. An empty cover, in contrast, is treated like an absent one and the thumbnail is
    // taken. With nothing at all the primary URL is "" and the gallery has no elements.
    const Case cases[] = {
        {"gallery first", {"g1", "g2"}, "cover", "thumb", "g1", {"g1", "g2"}},
        {"empty first url wins", {""}, "cover", "thumb", "", {""}},
        {"cover", {}, "cover", "thumb", "cover", {"cover"}},
        {"empty cover", {}, "", "thumb", "thumb", {"thumb"}},
        {"thumbnail", {}, std::nullopt, "thumb", "thumb", {"thumb"}},
        {"nothing", {}, std::nullopt, std::nullopt, "", {}},
    };
    for (const Case& c : cases) {
        api::GameOverview overview;
        for (const std::string& url : c.images) {
            api::GameImage image;
            image.url = url;
            overview.images.push_back(image);
        }
        overview.asset.coverImage = c.cover;
        overview.asset.thumbnail = c.thumbnail;
        // Both functions are checked on the same overview, because the gallery has to follow the
        // same fallback order as the primary image.
        EXPECT_EQ(GameOverviewPage::primaryImageUrl(overview), c.primary) << c.name;
        EXPECT_EQ(GameOverviewPage::imageUrls(overview), c.gallery) << c.name;
    }
}

TEST(GameOverviewPageRulesTest, PlatformLineNeedsOsOrArch) {
    struct Case {
        std::optional<std::string> os, arch, channel;
        std::string line;
    };
    // An absent part becomes empty text but its separator stays, so os "linux" alone gives
    // "linux/" and a trailing space. A channel without os and arch gives an empty string. The two
    // leading spaces are part of the result.
    const Case cases[] = {
        {"linux", "x86_64", "stable", "  Platform: linux/x86_64 stable"},
        {"linux", std::nullopt, std::nullopt, "  Platform: linux/ "},
        {std::nullopt, "arm64", "beta", "  Platform: /arm64 beta"},
        {std::nullopt, std::nullopt, "beta", ""},
    };
    for (const Case& c : cases) {
        api::Build build;
        build.os = c.os;
        build.arch = c.arch;
        build.channel = c.channel;
        EXPECT_EQ(GameOverviewPage::platformLine(build), c.line);
    }
}

}  // namespace
