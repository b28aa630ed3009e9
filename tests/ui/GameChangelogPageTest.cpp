// The changelog list in real ImGui frames against a loopback server: newest
// first with undated entries last, the cuts and markers of each entry, the
// empty and failed states, and the detail page it opens.
#include "PageTestSupport.h"

#include "ui/GameChangelogPage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::TestHttpsServer;

// Also the prefix of an entry's own path: the detail of e-7 is requested from this path plus
// "/e-7".
const std::string changelogPath = "/api/v1/public/user/alice/games/space-game/changelog";

class GameChangelogPageTest : public PageTest {
protected:
    void pushChangelog() {
        router->push(std::make_unique<GameChangelogPage>(client, worker, router, "alice", "space-game"));
    }
};

TEST_F(GameChangelogPageTest, ListsEntriesNewestFirstWithTheirDetails) {
    // The entries arrive neither newest first nor oldest first, so the page has to sort them. The
    // two descriptions sit on both sides of the length limit, 150 and 151 bytes, and one demo URL
    // is present but empty.
    const std::string entries = R"([
      {"uid": "a", "title": "Undated", "demo_url": ""},
      {"uid": "b", "title": "Oldest", "created_at": "2023-01-01", "description": ")" +
                                std::string(150, 'x') + R"("},
      {"uid": "c", "title": "Newest", "created_at": "2024-06-01", "demo_url": "https://demo.invalid/",
       "description": ")" + std::string(151, 'y') +
                                R"("},
      {"uid": "d", "title": "Middle", "created_at": "2024-01-15"}
    ])";
    // Held so that the loading text can be checked while the request is known to be at the server.
    server.respond("GET", changelogPath, held(TestHttpsServer::success(entries)));
    pushChangelog();
    ui.frame();
    ASSERT_TRUE(server.waitForHeld(1));
    ui.frame();
    EXPECT_TRUE(ui.shows("Loading changelog entries..."));
    server.release();
    ASSERT_TRUE(ui.frameUntilShown("Changelog Entries:")) << ui.text();
    const std::string& text = ui.text();
    const std::size_t newest = text.find("Newest");
    const std::size_t middle = text.find("Middle");
    const std::size_t oldest = text.find("Oldest");
    const std::size_t undated = text.find("Undated");
    // Checking this one position is enough. npos is larger than any real position, so once
    // "Undated" is found, the strict chain below fails if one of the other titles is absent.
    ASSERT_NE(undated, std::string::npos);
    EXPECT_LT(newest, middle);
    EXPECT_LT(middle, oldest);
    EXPECT_LT(oldest, undated);
    EXPECT_TRUE(ui.shows(std::string(150, 'x'))) << "150 bytes are shown whole";
    // A description over the limit is cut to 147 bytes plus three dots, 150 in all. The check for
    // 148 below pins the cut to exactly that place.
    EXPECT_TRUE(ui.shows(std::string(147, 'y') + "..."));
    EXPECT_FALSE(ui.shows(std::string(148, 'y')));
    EXPECT_TRUE(ui.shows("Created: 1 Jun 2024"));
    EXPECT_EQ(ui.count("Demo available"), 1) << "an empty demo URL shows nothing";
    EXPECT_EQ(router->currentPage()->getTitle(), "Changelog");
}

TEST_F(GameChangelogPageTest, EmptyAndFailedLists) {
    struct Case {
        testsupport::ScriptedResponse response;
        const char* shown;
    };
    // An object where an array is expected gives a parsing error, of which only the fixed
    // beginning is compared. An error message in the body is shown as it is; without one the page
    // uses its own text.
    const Case cases[] = {
        {TestHttpsServer::success("[]"), "No changelog entries found."},
        {TestHttpsServer::success(R"({"uid": "a"})"), "Error: JSON parsing error: "},
        {failure(500, R"({"success":false,"error":{"code":5001,"message":"Changelog offline"}})"),
         "Error: Changelog offline"},
        {failure(200, R"({"success":false})"), "Error: Failed to fetch changelogs"},
    };
    for (const Case& c : cases) {
        server.respond("GET", changelogPath, c.response);
        router->clear();
        pushChangelog();
        ASSERT_TRUE(ui.frameUntilShown(c.shown)) << c.shown << "\n" << ui.text();
    }
    // Looks at the screen of the last case, which is a failed one; the empty list is not checked
    // for this button.
    EXPECT_TRUE(ui.hasItem("Retry"));
}

TEST_F(GameChangelogPageTest, EntryOpensItsDetailAndBackReloadsTheList) {
    server.respond("GET", changelogPath,
                   TestHttpsServer::success(R"([{"uid": "e-7", "title": "Big update"}])"));
    server.respond("GET", changelogPath + "/e-7",
                   TestHttpsServer::success(R"({"header": {"uid": "e-7", "title": "Big update"}})"));
    pushChangelog();
    ASSERT_TRUE(ui.frameUntilShown("Big update"));
    ASSERT_TRUE(ui.click("Big update"));
    ASSERT_TRUE(ui.frameUntilShown("Build Information:")) << ui.text();
    EXPECT_EQ(router->currentPage()->getTitle(), "Changelog: Big update");

    // Scripted anew before going back, so that the reload is held and its loading text can be
    // seen. With the earlier answer the list could be back before the check.
    server.respond("GET", changelogPath,
                   held(TestHttpsServer::success(R"([{"uid": "e-7", "title": "Big update"}])")));
    ASSERT_TRUE(ui.click("<- Back"));
    ASSERT_EQ(router->currentPage()->getTitle(), "Changelog") << ui.text();
    // Keeps drawing frames while it waits for the reload's request to reach the server.
    ASSERT_TRUE(ui.frameUntil([&] { return server.heldCount() == 1; }));
    EXPECT_TRUE(ui.shows("Loading changelog entries..."));
    server.release();
    ASSERT_TRUE(ui.frameUntilShown("Big update"));
    // One request for the first load and one for the return. The detail request has a longer path
    // and is not counted.
    EXPECT_EQ(targetsFor(changelogPath).size(), 2u);
}

TEST(GameChangelogPageSortTest, DatedEntriesNewestFirstUndatedLast) {
    std::vector<api::ChangelogEntry> entries(5);
    // Each uid is the entry's index, so the result can be traced: 2024-01-10 is index 2,
    // 2024-01-02 is index 1 and 2023-12-31 is index 4. The undated 0 and 3 follow.
    const std::optional<std::string> dates[] = {std::nullopt, "2024-01-02", "2024-01-10", std::nullopt,
                                                "2023-12-31"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].uid = std::to_string(i);
        entries[i].createdAt = dates[i];
    }
    GameChangelogPage::sortNewestFirst(entries);
    EXPECT_EQ(entries[0].uid, "2");
    EXPECT_EQ(entries[1].uid, "1");
    EXPECT_EQ(entries[2].uid, "4");
    // Only the absence of a date is checked, which leaves the order of undated entries among
    // themselves open.
    EXPECT_FALSE(entries[3].createdAt);
    EXPECT_FALSE(entries[4].createdAt);
}

}  // namespace
