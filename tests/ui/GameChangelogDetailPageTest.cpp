// The changelog detail in real ImGui frames against a loopback server: the
// grouped items, build information, build files with their sizes, the title,
// the failed state, a popped page whose answer arrives later, and the
// download of a build file from its row.
#include "PageTestSupport.h"

#include "network/DownloadManager.h"
#include "support/TempDir.h"
#include "ui/GameChangelogDetailPage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using testsupport::TestHttpsServer;

// Holds the same owner, game and entry ids that pushDetail() gives the page, so the two must be
// changed together: an answer scripted under another path would not match the page's request.
const std::string detailPath = "/api/v1/public/user/alice/games/space-game/changelog/e-1";

class GameChangelogDetailPageTest : public PageTest {
protected:
    void pushDetail() {
        router->push(std::make_unique<GameChangelogDetailPage>(client, worker, router, "alice", "space-game",
                                                               "e-1", downloads));
    }

    // Stays null in the tests that use this fixture directly, so their pages run without a
    // manager. DetailDownloadTest fills it in its constructor, before pushDetail() hands it to a
    // page.
    std::shared_ptr<network::DownloadManager> downloads;
};

TEST_F(GameChangelogDetailPageTest, ShowsGroupedItemsBuildAndFiles) {
    // The item types are mixed on purpose: "fixed" comes before "added" so that the page has to
    // regroup them, and "Added" and "security" match no group. The second file has neither name
    // nor size.
    const std::string detail = R"({
      "header": {"uid": "e-1", "title": "Spring update", "description": "Lots of things.",
                 "created_at": "2024-04-01", "demo_url": "https://demo.invalid/play"},
      "items": [{"type": "fixed", "description": "Crash on start"},
                {"type": "added", "description": "New level"},
                {"type": "Added", "description": "Capital type"},
                {"type": "security", "description": "Hidden kind"},
                {"type": "added", "description": "Second level"},
                {"type": "removed", "description": "Old menu"}],
      "build": {"build_id": "b-9", "version": "2.0.0", "created_at": "2024-03-30"},
      "files": [{"url": "https://cdn.invalid/space.zip", "filename": "space.zip", "size": 1572864, "type": "linux"},
                {"url": "https://cdn.invalid/raw.bin"}]
    })";
    // Holding the answer keeps the page in its loading state for as long as the test needs.
    // waitForHeld(1) shows that the request has arrived, so the next frame is certain to be drawn
    // without data.
    server.respond("GET", detailPath, held(TestHttpsServer::success(detail)));
    pushDetail();
    ui.frame();
    ASSERT_TRUE(server.waitForHeld(1));
    ui.frame();
    EXPECT_TRUE(ui.shows("Loading changelog detail..."));
    EXPECT_EQ(router->currentPage()->getTitle(), "Changelog Detail");
    server.release();
    ASSERT_TRUE(ui.frameUntilShown("Build Information:")) << ui.text();
    EXPECT_EQ(router->currentPage()->getTitle(), "Changelog: Spring update");

    // No frame is drawn from here to the end of the test, so all the positions below belong to one
    // and the same screen text.
    const std::string& text = ui.text();
    const std::size_t added = text.find("Added:");
    const std::size_t fixed = text.find("Fixed:");
    const std::size_t removed = text.find("Removed:");
    ASSERT_NE(added, std::string::npos) << text;
    // Each comparison shares a text with the next one. npos is the largest size_t, so a text
    // absent from the middle of the chain fails as soon as it stands on the left side.
    EXPECT_LT(added, text.find("New level"));
    EXPECT_LT(text.find("New level"), text.find("Second level"));
    EXPECT_LT(text.find("Second level"), fixed);
    EXPECT_LT(fixed, text.find("Crash on start"));
    EXPECT_LT(text.find("Crash on start"), removed);
    EXPECT_FALSE(ui.shows("Changed:"));
    // Types are matched by exact case, so "Added" does not join the "added" group. Items of an
    // unmatched type are left out without a heading of their own.
    EXPECT_FALSE(ui.shows("Capital type"));
    EXPECT_FALSE(ui.shows("Hidden kind"));
    // Sizes use decimal units: 1572864 / 1000000 is 1.57, shown as 1.6 MB, where binary units
    // would give 1.5. A file without a filename is listed by its URL.
    for (const char* line : {"Spring update", "Lots of things.", "Created: 1 Apr 2024", "Demo URL:",
                             "[ https://demo.invalid/play ]", "| UID: | b-9 |", "| Version: | 2.0.0 |",
                             "| Created: | 30 Mar 2024 |", "Build Files:", "space.zip", "(1.6 MB)", "(linux)",
                             "https://cdn.invalid/raw.bin", "[ Download ]"}) {
        EXPECT_TRUE(ui.shows(line)) << line << "\n" << text;
    }
    EXPECT_EQ(ui.count("MB)"), 1) << "a file without size shows none";
}

TEST_F(GameChangelogDetailPageTest, SparseDetailsLeaveSectionsOut) {
    struct Case {
        const char* data;
        std::vector<std::string> shown;
        std::vector<std::string> hidden;
    };
    // The first case has no build, yet the section stays and shows UID 0. The second has one item
    // whose type matches no group: the list is not empty, so the "No changelog items." line is
    // absent too, and no heading appears.
    const Case cases[] = {
        {R"({"header": {"uid": "e-1", "title": "Empty"}})",
         {"No changelog items.", "Build Information:", "| UID: | 0 |"},
         {"Build Files:", "Demo URL:", "Created:"}},
        {R"({"header": {"uid": "e-1", "title": "Odd"}, "items": [{"type": "Added", "description": "x"}]})",
         {"Build Information:"},
         {"No changelog items.", "Added:"}},
    };
    for (const Case& c : cases) {
        server.respond("GET", detailPath, TestHttpsServer::success(c.data));
        // Each case starts from an empty router and a new page, which fetches the answer scripted
        // just above instead of keeping the previous case's data.
        router->clear();
        pushDetail();
        ASSERT_TRUE(ui.frameUntilShown("Build Information:")) << ui.text();
        for (const std::string& line : c.shown) {
            EXPECT_TRUE(ui.shows(line)) << line << "\n" << ui.text();
        }
        for (const std::string& line : c.hidden) {
            EXPECT_FALSE(ui.shows(line)) << line << "\n" << ui.text();
        }
    }
}

TEST_F(GameChangelogDetailPageTest, FailureShowsTheErrorWithRetry) {
    // The HTTP status is 200, so the failure comes from the success flag in the body alone. The
    // body carries no error message, which makes the page fall back to its own text.
    server.respond("GET", detailPath, failure(200, R"({"success":false})"));
    pushDetail();
    ASSERT_TRUE(ui.frameUntilShown("Error: Failed to fetch changelog detail")) << ui.text();
    EXPECT_TRUE(ui.hasItem("Retry"));
    EXPECT_TRUE(ui.hasItem("<- Back"));
}

TEST_F(GameChangelogDetailPageTest, PoppedPageIgnoresItsLateAnswer) {
    server.respond("GET", detailPath,
                   held(TestHttpsServer::success(R"({"header": {"uid": "e-1", "title": "T"}})")));
    pushDetail();
    ui.frame();
    // The request must be at the server before Back is clicked; otherwise the page could be popped
    // with nothing in flight and the test would prove nothing.
    ASSERT_TRUE(server.waitForHeld(1));
    ASSERT_TRUE(ui.click("<- Back"));
    EXPECT_EQ(router->currentPage(), nullptr);
    // Released only once the page is gone. Draining the worker then makes the late answer finish
    // inside this test, not at some point after it.
    server.release();
    EXPECT_TRUE(drainWorker());
}

class DetailDownloadTest : public GameChangelogDetailPageTest {
protected:
    // Members are initialised before the constructor body runs, so folder already has its path
    // here. The CA bundle lets the manager's own HTTPS transfers accept the loopback server's
    // certificate.
    DetailDownloadTest() {
        network::DownloadManager::Settings settings;
        settings.directory = folder.path();
        settings.transfer.caBundle = TestHttpsServer::caBundle();
        downloads = std::make_shared<network::DownloadManager>(settings);
    }

    // Shows a detail whose build has one file at `path` on the test server,
    // announced with `size` bytes.
    void showFile(const std::string& path, std::int64_t size) {
        // The file is announced as game.zip whatever `path` is, so the name on disk can be told
        // apart from the name in the URL. The size goes in unquoted, as a JSON number.
        const std::string detail = R"({"header": {"uid": "e-1", "title": "T"}, "files": [{"url": ")" +
                                   server.baseUrl() + path + R"(", "filename": "game.zip", "size": )" +
                                   std::to_string(size) + "}]}";
        server.respond("GET", detailPath, TestHttpsServer::success(detail));
        pushDetail();
        ASSERT_TRUE(ui.frameUntilShown("[ Download ]")) << ui.text();
    }

    static testsupport::ScriptedResponse file(const std::string& body) {
        testsupport::ScriptedResponse response;
        response.body = body;
        response.contentType = "application/octet-stream";
        return response;
    }

    TempDir folder;
};

TEST_F(DetailDownloadTest, DownloadSavesTheFileAndSaysWhere) {
    const std::string body(4096, 'z');
    server.respond("GET", "/files/game.zip", file(body));
    // The announced size equals the body's 4096 bytes; any other number would end in the size
    // mismatch that the next test provokes.
    showFile("/files/game.zip", static_cast<std::int64_t>(body.size()));
    ASSERT_TRUE(ui.click("Download"));
    const std::string saved = (folder.path() / "game.zip").string();
    // This text marks the end of the transfer, so the file must not be read before it appears.
    ASSERT_TRUE(ui.frameUntilShown("Already downloaded:")) << ui.text();
    EXPECT_TRUE(ui.hasItem("Open folder"));
    // Binary mode keeps the platform from translating line endings, so the comparison is byte for
    // byte.
    std::ifstream in(saved, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), body);
}

TEST_F(DetailDownloadTest, SizeMismatchIsShownInTheRow) {
    server.respond("GET", "/files/short.zip", file("tiny"));
    // The detail promises 10 bytes while the body "tiny" has 4. The message names both numbers,
    // and the folder must stay empty, without even a partial file.
    showFile("/files/short.zip", 10);
    ASSERT_TRUE(ui.click("Download"));
    ASSERT_TRUE(ui.frameUntilShown("Size mismatch: expected 10 bytes, the server announced 4 bytes"))
        << ui.text();
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(DetailDownloadTest, RunningDownloadShowsProgressAndCancels) {
    testsupport::ScriptedResponse slow = file("never");
    // The answer is not released anywhere in this test, so the transfer is still waiting when
    // Cancel is clicked.
    slow.hold = true;
    server.respond("GET", "/files/slow.zip", slow);
    showFile("/files/slow.zip", 1572864);
    ASSERT_TRUE(ui.click("Download"));
    // The total comes from the size in the detail, not from the server, whose body has only 5
    // bytes. Nothing has arrived yet, hence 0 bytes.
    ASSERT_TRUE(ui.frameUntilShown("0 bytes / 1.6 MB")) << ui.text();
    EXPECT_FALSE(ui.hasItem("Download"));
    // Leaving the page does not stop the download.
    router->clear();
    // The new page shares only the manager with the old one, so a Cancel button here means that
    // the row found the running transfer there.
    pushDetail();
    ASSERT_TRUE(ui.frameUntilShown("[ Cancel ]")) << ui.text();
    ASSERT_TRUE(ui.click("Cancel"));
    ASSERT_TRUE(ui.frameUntilShown("Cancelled")) << ui.text();
    // A cancelled row offers the download again, and nothing of the interrupted file is left in
    // the folder.
    EXPECT_TRUE(ui.hasItem("Download"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
