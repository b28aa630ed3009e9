// The games list in real ImGui frames against a loopback server: its states
// and texts, the requests it sends, search, filter and paging, stale answers
// and a page cleared while its request is in flight.
#include "PageTestSupport.h"

#include "cache/CatalogueCache.h"
#include "support/DrawListProbe.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "ui/GamesListPage.h"
#include "ui/PageText.h"
#include "ui/RetryBackoff.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <array>
#include <cfloat>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

// Draws the games list page frame by frame and checks both the text and items on screen and the
// request targets that reached the server. A test usually scripts an answer for this path, pushes
// a page onto the router, draws frames until an expected text appears and then compares the
// targets. Requests run on a worker, so a test waits for a request count, a held answer or a
// drained worker before it claims that nothing more happened. The second fixture swaps in a worker
// that saves answers in a catalogue cache and gives the page a hand-moved clock, so that outages
// and retry waits can be stepped through. The order matters throughout: the answer is scripted
// before the click or push that asks for it.
const std::string gamesPath = "/api/v1/public/games";

// Pastes its arguments into the JSON unescaped, so a quote or backslash in a name would break the
// answer. The owner is derived from the id: "g1" gives "u-g1".
std::string game(const std::string& id, const std::string& name, const std::string& description) {
    return R"({"id":")" + id + R"(","owner_user_id":"u-)" + id + R"(","username":"alice","name":")" + name +
           R"(","description":")" + description + R"(","type":"game"})";
}

// `total` is computed from the page count, not from the entries: gamesPage(1, 3, ...) claims 60
// games even if two are passed. `games` is the inside of the array, so several entries need commas
// between them and an empty string gives an empty list.
std::string gamesPage(int page, int totalPages, const std::string& games) {
    return R"({"page":)" + std::to_string(page) + R"(,"page_size":20,"total":)" +
           std::to_string(totalPages * 20) + R"(,"total_pages":)" + std::to_string(totalPages) +
           R"(,"games":[)" + games + "]}";
}

// The box `name` has in the last layout record the grid logged.
std::optional<std::array<int, 4>> recordedBox(const LogCapture& log, const std::string& name) {
    // The loop runs through to the end, so a later record replaces an earlier one: after the
    // layout changes, a box that is no longer drawn is not found in an old record.
    std::string last;
    for (const std::string& line : log.texts()) {
        if (line.rfind("LayoutRecord: GamesListPage: ", 0) == 0) {
            last = line + ";";
        }
    }
    // The spaces on both sides make the name match whole: "card1" does not find "card10".
    const std::size_t at = last.find(" " + name + " ");
    std::array<int, 4> box{};
    // The npos test comes first, so the offset is not used when the name is missing. Adding 2
    // skips the two spaces around the name; " card0 " is 7 characters, and the text after it, such
    // as "10,20-110,80", is read as {10, 20, 110, 80}. Fewer than four numbers counts as no box.
    if (at == std::string::npos || std::sscanf(last.c_str() + at + name.size() + 2, "%d,%d-%d,%d", &box[0],
                                               &box[1], &box[2], &box[3]) != 4) {
        return std::nullopt;
    }
    return box;
}

class GamesListPageTest : public PageTest {
protected:
    // The router owns the page from here on, so clearing the router destroys it. Later steps reach
    // the page through the router or through what is drawn.
    void pushList() { router->push(std::make_unique<GamesListPage>(client, worker, router, nullptr)); }
};

TEST_F(GamesListPageTest, ShowsLoadingThenTheCardsAndPaging) {
    // One character over the longest description shown in full, so the card has to cut it to 97
    // characters and three dots.
    const std::string longDescription(101, 'd');
    server.respond(
        "GET", gamesPath,
        held(TestHttpsServer::success(gamesPage(
            1, 3, game("g1", "Space Game", "Short one") + "," + game("g2", "Cave Game", longDescription)))));
    pushList();
    ui.frame();
    // The request has arrived and its answer is held back, so the loading state below lasts until
    // release() and cannot be missed by a fast answer.
    ASSERT_TRUE(server.waitForHeld(1));
    ui.frame();
    EXPECT_TRUE(ui.shows("Loading games..."));
    EXPECT_TRUE(ui.shows("Search:")) << "the filter bar is drawn while loading";
    server.release();
    ASSERT_TRUE(ui.frameUntilShown("Space Game")) << ui.text();
    EXPECT_TRUE(ui.shows("Cave Game"));
    EXPECT_TRUE(ui.shows("Short one"));
    // Finding 97 letters with the dots, and no run of 98, pins the cut to one exact place.
    EXPECT_TRUE(ui.shows(std::string(97, 'd') + "..."));
    EXPECT_FALSE(ui.shows(std::string(98, 'd')));
    EXPECT_TRUE(ui.shows("Page 1 of 3"));
    EXPECT_TRUE(ui.shows("[ Previous ]"));
    EXPECT_TRUE(ui.shows("[ Next ]"));
    EXPECT_FALSE(ui.shows("Loading games..."));
    // A single target also shows that drawing many frames does not send the request again.
    EXPECT_EQ(targetsFor(gamesPath), std::vector<std::string>{gamesPath + "?page=1&page_size=20"});
    EXPECT_EQ(router->currentPage()->getTitle(), "Games");
}

// A card's type line is grey, and readable on the highlight under the pointer
// or the keyboard focus.
// Under the pointer or the keyboard focus a card is outlined in the focus
// colour rather than filled with a solid highlight, and its type badge keeps
// the colours whose contrast the theme's test checks.
TEST_F(GamesListPageTest, HighlightedCardIsOutlinedAndItsBadgeStaysReadable) {
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(1, 1, game("g1", "Space Game", ""))));
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Space Game")) << ui.text();
    // GetColorU32 and GetIO work on ImGui's current context, so the harness's own has to be
    // current before the colours are read and mouse moves are queued.
    ImGui::SetCurrentContext(ui.context());
    const Palette& colours = Theme::active().colours();
    const ImU32 ring = ImGui::GetColorU32(colours.focusRing);
    const ImU32 badgeText = ImGui::GetColorU32(colours.badgeText);
    const ImU32 solidHighlight = ImGui::GetColorU32(ImGuiCol_HeaderHovered);
    const UiItem* card = ui.findItem("##card");
    ASSERT_NE(card, nullptr);
    const ImVec2 centre = card->center();
    const float top = card->minY;
    const float bottom = card->maxY;
    // The state before the pointer comes: no ring, but a badge. Without it, a ring that was there
    // from the start would pass for a highlight.
    EXPECT_FALSE(boundsOfColour("Games List", ring, top, bottom).has_value());
    EXPECT_TRUE(boundsOfColour("Games List", badgeText, top, bottom).has_value());

    // The move is only queued here and takes effect when a new frame starts, so frames are drawn
    // before the outline is looked for.
    ImGui::GetIO().AddMousePosEvent(centre.x, centre.y);
    ui.frame(2);
    EXPECT_TRUE(boundsOfColour("Games List", ring, top, bottom).has_value()) << "outlined under the pointer";
    EXPECT_TRUE(boundsOfColour("Games List", badgeText, top, bottom).has_value());
    // The highlight colour may appear in something small. The check fails only when its bounds are
    // as wide as the card, less one pixel: for a card of 200 pixels, from 199 up.
    const auto fill = boundsOfColour("Games List", solidHighlight, top, bottom);
    EXPECT_FALSE(fill && fill->size().x >= card->maxX - card->minX - 1.0f) << "no solid highlight block";

    // ImGui takes -FLT_MAX as "no mouse", so no item is under the pointer any more.
    ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);
    ui.frame(2);
    EXPECT_FALSE(boundsOfColour("Games List", ring, top, bottom).has_value())
        << "and plain again once it left";
}

TEST_F(GamesListPageTest, ShowsEveryFailureWithRetry) {
    // `shown` is looked for as part of the drawn text, so a case can give just the fixed beginning
    // of a longer message.
    struct Case {
        testsupport::ScriptedResponse response;
        const char* shown;
    };
    // The sources of the text in turn: the message in the error body, the status when the body is
    // empty, a list where the page expects an object, and a status 200 whose body still says it
    // failed and gives no message.
    const Case cases[] = {
        {failure(500, R"({"success":false,"error":{"code":5001,"message":"Database down"}})"),
         "Error: Database down"},
        {failure(404, ""), "Error: Not found"},
        {TestHttpsServer::success("[1,2]"), "Error: JSON parsing error: "},
        {failure(200, R"({"success":false})"), "Error: Failed to fetch games"},
    };
    for (const Case& c : cases) {
        server.respond("GET", gamesPath, c.response);
        // A fresh page per case: the Retry button and error of the case before cannot satisfy the
        // waits below.
        router->clear();
        pushList();
        ASSERT_TRUE(ui.frameUntilShown("[ Retry ]")) << c.shown << "\n" << ui.text();
        EXPECT_TRUE(ui.shows(c.shown)) << ui.text();
    }
    // The page of the last case is still up with its error, so Retry is pressed on a page that
    // really failed, and the good answer has to remove that error.
    server.respond("GET", gamesPath,
                   TestHttpsServer::success(gamesPage(1, 1, game("g1", "Space Game", "x"))));
    ASSERT_TRUE(ui.click("Retry"));
    ASSERT_TRUE(ui.frameUntilShown("Space Game")) << ui.text();
    EXPECT_FALSE(ui.shows("Error:"));
}

TEST_F(GamesListPageTest, EmptyListHidesPagingOfOnePage) {
    // With 0 the answer claims no games at all; with 1 it claims 20 yet lists none. Both have to
    // end in the same empty text without paging.
    for (int totalPages : {0, 1}) {
        server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(1, totalPages, "")));
        router->clear();
        pushList();
        ASSERT_TRUE(ui.frameUntilShown("No games found.")) << ui.text();
        EXPECT_FALSE(ui.shows("Page 1 of"));
        EXPECT_FALSE(ui.hasItem("Next"));
    }
}

TEST_F(GamesListPageTest, PagingRequestsWithinTheBounds) {
    server.respond("GET", gamesPath,
                   TestHttpsServer::success(gamesPage(1, 2, game("g1", "Space Game", "x"))));
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    ASSERT_TRUE(ui.click("Previous"));
    ui.frame(3);
    // A request sent by mistake would go through the worker, so the count is read after the worker
    // has run dry; read earlier, it could miss one on its way.
    ASSERT_TRUE(drainWorker());
    EXPECT_EQ(targetsFor(gamesPath).size(), 1u) << "Previous on page 1 does nothing";

    // Scripted before the click, because the request may go out as soon as Next is pressed.
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(2, 2, game("g2", "Cave Game", "x"))));
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(ui.frameUntilShown("Page 2 of 2"));
    EXPECT_TRUE(ui.shows("Cave Game"));
    ASSERT_TRUE(ui.click("Next"));
    ui.frame(3);
    ASSERT_TRUE(drainWorker());
    // Four clicks' worth of chances end in two targets: the first load and the one allowed Next.
    // Previous on page 1 and Next on page 2 added nothing.
    EXPECT_EQ(targetsFor(gamesPath), (std::vector<std::string>{gamesPath + "?page=1&page_size=20",
                                                               gamesPath + "?page=2&page_size=20"}));
}

// A failed Next leaves page 1 shown under its error: the next Next asks for
// page 2 again, never page 3, and Previous goes from the page shown.
TEST_F(GamesListPageTest, PagingAfterAFailedNextGoesFromThePageShown) {
    server.respond("GET", gamesPath,
                   TestHttpsServer::success(gamesPage(1, 3, game("g1", "Space Game", "x"))));
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 3"));
    server.respond("GET", gamesPath, failure(503, ""));
    // The second round starts with the error and page 1 already on screen, so waiting for those
    // texts alone would pass at once. Waiting for the request count (2 in the first round, 3 in
    // the second) and then for the worker ties the checks to the new attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(ui.click("Next"));
        ASSERT_TRUE(ui.frameUntil([&] { return targetsFor(gamesPath).size() == 2u + attempt; }));
        ASSERT_TRUE(drainWorker());
        ASSERT_TRUE(ui.frameUntilShown("Error:")) << ui.text();
        EXPECT_TRUE(ui.shows("Space Game")) << ui.text();
        EXPECT_TRUE(ui.shows("Page 1 of 3"));
    }
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(2, 3, game("g2", "Cave Game", "x"))));
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(ui.frameUntilShown("Page 2 of 3")) << ui.text();
    server.respond("GET", gamesPath, failure(503, ""));
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(ui.frameUntilShown("Error:")) << ui.text();
    server.respond("GET", gamesPath,
                   TestHttpsServer::success(gamesPage(1, 3, game("g1", "Space Game", "x"))));
    ASSERT_TRUE(ui.click("Previous"));
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 3")) << ui.text();
    ASSERT_TRUE(drainWorker());
    const std::string page = gamesPath + "?page=";
    // The pages asked for are 1, 2, 2, 2, 3 and 1. The last one matters most: after page 3 failed,
    // Previous counts from page 2, which is still shown, and so asks for 1 and not for 2 again.
    EXPECT_EQ(targetsFor(gamesPath),
              (std::vector<std::string>{page + "1&page_size=20", page + "2&page_size=20",
                                        page + "2&page_size=20", page + "2&page_size=20",
                                        page + "3&page_size=20", page + "1&page_size=20"}));
}

// The catalogue shrank while the user was on page 1: page 2 now lies past
// the end, and Previous leads back from its empty page.
TEST_F(GamesListPageTest, PastTheLastPagePreviousLeadsBack) {
    server.respond("GET", gamesPath,
                   TestHttpsServer::success(gamesPage(1, 2, game("g1", "Space Game", "x"))));
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    // The answer calls itself page 2 of 1 and has no entries, which puts the page beyond the end.
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(2, 1, "")));
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(ui.frameUntilShown("No games found.")) << ui.text();
    // An empty page 1 of 1 hides the paging; here it has to stay although there is one page in
    // total, or the user would have no button to leave by.
    ASSERT_TRUE(ui.hasItem("Previous")) << ui.text();

    server.respond("GET", gamesPath,
                   TestHttpsServer::success(gamesPage(1, 1, game("g1", "Space Game", "x"))));
    ASSERT_TRUE(ui.click("Previous"));
    ASSERT_TRUE(ui.frameUntilShown("Space Game")) << ui.text();
    ASSERT_TRUE(drainWorker());
    EXPECT_EQ(targetsFor(gamesPath), (std::vector<std::string>{gamesPath + "?page=1&page_size=20",
                                                               gamesPath + "?page=2&page_size=20",
                                                               gamesPath + "?page=1&page_size=20"}));
    EXPECT_FALSE(ui.hasItem("Previous")) << "one page again: no paging";
}

TEST_F(GamesListPageTest, KeyboardFocusLeavesAPagingButtonThatTurnsDisabled) {
    // Keyboard navigation is off by default in ImGui; without this flag Tab and Enter would not
    // move or press the focused button.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // One answer per request, in this order: the first load, Enter on Next, Enter on Previous.
    server.respondSequence("GET", gamesPath,
                           {TestHttpsServer::success(gamesPage(1, 2, game("g1", "Space Game", "x"))),
                            TestHttpsServer::success(gamesPage(2, 2, game("g2", "Cave Game", "x"))),
                            TestHttpsServer::success(gamesPage(1, 2, game("g1", "Space Game", "x")))});
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    // ImGui derives an item's id from its label and its place in the id stack, so the ids noted on
    // page 1 can be compared with the focus after the page has changed.
    const unsigned int previous = ui.findItem("Previous", 0)->id;
    const unsigned int next = ui.findItem("Next", 0)->id;
    // The number of presses is capped so that a focus that never reaches Next fails the check
    // below and does not hang the test.
    for (int press = 0; press < 6 && ui.context()->NavId != next; ++press) {
        ui.pressKey(ImGuiKey_Tab);
    }
    ASSERT_EQ(ui.context()->NavId, next) << "Tab reaches Next";

    // On the last page Next does nothing: the focus goes to Previous, which
    // leads back, and Tab still moves on to the cards.
    ui.pressKey(ImGuiKey_Enter);
    ASSERT_TRUE(ui.frameUntilShown("Page 2 of 2"));
    // One more frame before the focus is read: its move need not be finished in the frame that
    // first shows the new page.
    ui.frame();
    EXPECT_EQ(ui.context()->NavId, previous);
    ui.pressKey(ImGuiKey_Enter);
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    ui.frame();
    EXPECT_EQ(ui.context()->NavId, next) << "and back on the first page, to Next";
    ui.pressKey(ImGuiKey_Tab);
    EXPECT_EQ(ui.context()->NavId, ui.findItem("##card", 0)->id);
    // The first load and two presses of Enter: moving the focus to the other button did not press
    // it as well.
    EXPECT_EQ(targetsFor(gamesPath).size(), 3u);
}

TEST_F(GamesListPageTest, SearchOnEnterAndTypeFilterRequestPageOne) {
    // The same answer serves all six requests, so the text on screen cannot tell one from the
    // next. The steps below count requests for that reason.
    server.respond("GET", gamesPath,
                   TestHttpsServer::success(gamesPage(1, 2, game("g1", "Space Game", "x"))));
    // The cards shown stay on screen while the next answer loads: wait for
    // the answer itself before clicking where it puts the controls.
    const auto answered = [this] {
        // Draining finishes the request; the two frames then let the page take the answer in and
        // lay out the controls where the next click will look for them.
        ASSERT_TRUE(drainWorker());
        ui.frame(2);
        EXPECT_TRUE(ui.shows("Space Game"));
        EXPECT_FALSE(ui.shows("Loading games..."));
    };
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(frameUntilRequests(2));

    // The last argument is false, so Enter is not pressed and the search is merely typed.
    ASSERT_TRUE(ui.type("##Search", "space game", false));
    ui.frame(3);
    ASSERT_TRUE(drainWorker());
    EXPECT_EQ(server.requestCount(), 2u) << "typing alone sends nothing";
    ui.pressKey(ImGuiKey_Enter);
    ASSERT_TRUE(frameUntilRequests(3));
    answered();

    // Choosing a type sends a request at once, without Enter, and keeps the search that was
    // entered before.
    ASSERT_TRUE(ui.click("##TypeFilter"));
    ASSERT_TRUE(ui.click("asset")) << ui.text();
    ASSERT_TRUE(frameUntilRequests(4));
    answered();

    // Enter again with the same text still asks for page 1.
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(frameUntilRequests(5));
    answered();
    // No text is added, so the search stays "space game". The list was moved to page 2 just
    // before, which makes the return to page 1 visible in the targets.
    ASSERT_TRUE(ui.type("##Search", "", true));
    ASSERT_TRUE(frameUntilRequests(6));

    // A space may travel as "+" or "%20"; both decode to the same search.
    std::vector<std::string> targets = targetsFor(gamesPath);
    for (std::string& target : targets) {
        // Searching from the start again after each replacement ends, because "%20" holds no plus:
        // "space+game" becomes "space%20game" and the next find gives npos.
        for (std::size_t plus = target.find('+'); plus != std::string::npos; plus = target.find('+')) {
            target.replace(plus, 1, "%20");
        }
    }
    EXPECT_EQ(targets, (std::vector<std::string>{
                           gamesPath + "?page=1&page_size=20",
                           gamesPath + "?page=2&page_size=20",
                           gamesPath + "?page=1&page_size=20&search=space%20game",
                           gamesPath + "?page=1&page_size=20&search=space%20game&type=asset",
                           gamesPath + "?page=2&page_size=20&search=space%20game&type=asset",
                           gamesPath + "?page=1&page_size=20&search=space%20game&type=asset",
                       }));
}

TEST_F(GamesListPageTest, StaleAnswerIsDroppedAndTheCurrentSearchStillLoads) {
    // The first answer is held while the second may go out at once, so the older request is still
    // open when the new search is entered.
    server.respondSequence("GET", gamesPath,
                           {held(TestHttpsServer::success(gamesPage(1, 1, game("old", "Old Result", "x")))),
                            TestHttpsServer::success(gamesPage(1, 1, game("new", "New Result", "x")))});
    pushList();
    ui.frame();
    ASSERT_TRUE(server.waitForHeld(1));
    ASSERT_TRUE(ui.type("##Search", "new", true));
    // The first answer is still held and nothing has been shown yet, so there is no grid to keep
    // on screen meanwhile.
    EXPECT_TRUE(ui.shows("Loading games..."));
    server.release();
    ASSERT_TRUE(ui.frameUntilShown("New Result")) << ui.text();
    EXPECT_FALSE(ui.shows("Old Result"));
    // Both requests reached the server, so the first was really overtaken by the search and not
    // just left unsent.
    EXPECT_EQ(targetsFor(gamesPath),
              (std::vector<std::string>{gamesPath + "?page=1&page_size=20",
                                        gamesPath + "?page=1&page_size=20&search=new"}));
}

TEST_F(GamesListPageTest, ClearedPageIgnoresItsLateAnswer) {
    server.respond("GET", gamesPath,
                   held(TestHttpsServer::success(gamesPage(1, 1, game("g1", "Space Game", "x")))));
    pushList();
    ui.frame();
    ASSERT_TRUE(server.waitForHeld(1));
    router->clear();  // the page is destroyed now
    server.release();
    // The worker finishes the late answer with its page gone, so whatever it does on completion
    // must not touch the page. The frame after it runs the interface once more, and the router has
    // to stay empty.
    EXPECT_TRUE(drainWorker());
    ui.frame();
    EXPECT_EQ(router->currentPage(), nullptr);
}

std::string manyGames(int count) {
    std::string games;
    // An entry takes up to 112 bytes with its comma when n has four digits, so 120 apiece spares
    // the string from growing again while 5000 of them are joined.
    games.reserve(static_cast<std::size_t>(count) * 120);
    for (int n = 0; n < count; ++n) {
        if (n > 0) {
            games += ",";
        }
        // Built piecewise: GCC 12 warns falsely on "g" + string here.
        std::string id = "g";
        id += std::to_string(n);
        std::string name = "Game ";
        name += std::to_string(n);
        // The closing dot makes a name findable on its own: "Game 2." is not part of "Game 20.",
        // while "Game 2" would be.
        name += ".";
        games += game(id, name, "x");
    }
    return games;
}

// Counts the cards submitted in the harness's item list, not the games the page holds: a row that
// is skipped because it is out of view adds nothing.
int cardsDrawn(const UiHarness& ui) {
    int cards = 0;
    for (const UiItem& item : ui.items()) {
        cards += item.label == "##card" ? 1 : 0;
    }
    return cards;
}

// Far more records than the page asks for (100,000 take over a minute to
// read under the sanitizers on two cores; these cross the page size as well).
constexpr int kManyEntries = 5000;

TEST_F(GamesListPageTest, AnswerLongerThanAPageDrawsOnlyTheVisibleRowsOfOnePage) {
    // The answer lists 5000 entries where the page asked for 20, and its 5000 pages are a separate
    // number that merely happens to be equal.
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(1, 5000, manyGames(kManyEntries))));
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 5000", std::chrono::seconds(60))) << ui.text();
    ui.frame(2);
    EXPECT_TRUE(ui.shows("Game 0."));
    EXPECT_FALSE(ui.shows("Game 20.")) << "only the 20 entries asked for are kept";
    // At five cards a row, entries 15 to 19 form the fourth and last row, so "Game 19." is kept by
    // the page but lies below the visible part.
    EXPECT_FALSE(ui.shows("Game 19.")) << "the last row is out of view";
    // 800 pixels show two or three rows of five cards; the rest is not even
    // submitted (ImGui's clipper draws everything while text is logged).
    ui.setCaptureText(false);
    ui.frame(2);
    // Without this lower bound an empty grid would pass the upper one. The limit of 15 is three
    // rows of five; drawing the whole page would give 20.
    EXPECT_GT(cardsDrawn(ui), 0);
    EXPECT_LE(cardsDrawn(ui), 15);
}

TEST_F(GamesListPageTest, FilterBarPagingAndCardsFitTheSmallestWindowAtEveryScale) {
    server.respond(
        "GET", gamesPath,
        TestHttpsServer::success(gamesPage(
            1, 3, game("g1", "Space Game", "Short one") + "," + game("g2", "Cave Game", "Deep and dark"))));
    ui.setDisplaySize(800, 500);
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Space Game")) << ui.text();
    for (float scale : {1.0f, 1.5f, 2.0f}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        ImGuiStyle& style = ImGui::GetStyle();
        // ScaleAllSizes multiplies the sizes it finds, so the style starts from its defaults each
        // time. Without the reset, 1.5 followed by 2.0 would add up to a scale of 3. The font is
        // not covered by it and gets its factor on its own line.
        style = ImGuiStyle();
        style.ScaleAllSizes(scale);
        style.FontScaleDpi = scale;
        ui.frame(2);
        for (const char* label : {"##Search", "##TypeFilter", "Next", "##card"}) {
            const UiItem* item = ui.findItem(label);
            ASSERT_NE(item, nullptr) << label << "\n" << ui.text();
        }
        // Only the left and right edges are checked: nothing may be pushed out sideways, whatever
        // the height of the content.
        for (const UiItem& item : ui.items()) {
            EXPECT_GE(item.minX, 0.0f) << item.label;
            EXPECT_LE(item.maxX, 800.0f) << item.label;
        }
        // The cards fill the row: at least their least width, at most the row.
        const UiItem* card = ui.findItem("##card");
        // A card's least width grows with the scale: at 2.0 it is 400 pixels, checked as 399 to
        // allow for rounding.
        EXPECT_GE(card->maxX - card->minX, 200.0f * scale - 1.0f);
        EXPECT_LE(card->maxX - card->minX, 800.0f);
    }
}

// The card's texts are sized like every other text: the display scale and
// the text zoom apply once, so the name fits the line the card keeps for it.
TEST_F(GamesListPageTest, CardTextsScaleOnceWithTheDisplayAndTheZoom) {
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(1, 1, game("g1", "Space Game", ""))));
    pushList();
    ASSERT_TRUE(ui.frameUntilShown("Space Game")) << ui.text();
    ImGui::SetCurrentContext(ui.context());
    // The name is found by the colour of its glyphs, so the bounds measured below are those of the
    // title text and not of the card around it.
    const ImU32 titleColour = ImGui::GetColorU32(Theme::active().text(TextRole::CardTitle).colour);
    // The display scale changes sizes and font, the zoom changes the font alone. With both set,
    // 2.0 and 1.5, the text should be three times its plain size.
    for (const auto& [dpi, zoom] : {std::pair{1.0f, 1.0f}, {2.0f, 1.0f}, {1.0f, 1.5f}, {2.0f, 1.5f}}) {
        SCOPED_TRACE("scale " + std::to_string(dpi) + ", zoom " + std::to_string(zoom));
        ImGuiStyle& style = ImGui::GetStyle();
        style = ImGuiStyle();
        style.ScaleAllSizes(dpi);
        style.FontScaleDpi = dpi;
        style.FontScaleMain = zoom;
        ui.frame(2);
        const UiItem* card = ui.findItem("##card");
        ASSERT_NE(card, nullptr) << ui.text();
        // Asked for after the style has changed, so the line height already includes the scale and
        // zoom of this round.
        const float line = themed::lineHeight(TextRole::CardTitle);
        const auto name = boundsOfColour("Games List", titleColour, card->minY, card->maxY);
        ASSERT_TRUE(name.has_value());
        // A factor applied twice would make the name taller than its line. The lower bound catches
        // a name that comes out far too small; glyphs do not fill the line, hence 40 percent and
        // not nearly all of it.
        EXPECT_LE(name->size().y, line + 1.0f);
        EXPECT_GE(name->size().y, line * 0.4f);
    }
}

TEST(GamesListPageLayoutTest, ColumnsPerWidth) {
    // 200 pixels a card, 16 between them.
    const std::pair<float, int> cases[] = {{0.0f, 1},   {199.0f, 1}, {415.9f, 1}, {416.0f, 2},
                                           {631.0f, 2}, {632.0f, 3}, {1264.0f, 5}};
    // Two columns need 2 * 200 + 16 = 416 pixels, three need 632 and six would need 1280, so 1264
    // gives five. A width too small for one card, even 0, still gives one column. Doubling width
    // and scale together must not change the count.
    for (const auto& [width, columns] : cases) {
        EXPECT_EQ(GamesListPage::columnsFor(width), columns) << width;
        EXPECT_EQ(GamesListPage::columnsFor(2.0f * width, 2.0f), columns) << width << " at scale 2";
    }
}

TEST(GamesListPageLayoutTest, DescriptionsAreCutAtACharacterBoundary) {
    const std::string exactly100(100, 'a');
    // The limit includes 100: a text of that length is returned untouched, and the first one to be
    // cut has 101.
    EXPECT_EQ(GamesListPage::cutDescription(exactly100), exactly100);
    EXPECT_EQ(GamesListPage::cutDescription(std::string(101, 'a')), std::string(97, 'a') + "...");
    // "é" takes bytes 96 and 97: the cut leaves it out whole.
    const std::string accented = std::string(96, 'a') + "\xC3\xA9" + std::string(10, 'b');
    // The text has 108 bytes, so it is cut. Keeping 97 bytes would end on the first half of the
    // two-byte letter and leave invalid UTF-8; stepping back to 96 gives 99 bytes with the dots.
    EXPECT_EQ(GamesListPage::cutDescription(accented), std::string(96, 'a') + "...");
}

}  // namespace

namespace {

// For lists that can fall back on a saved first page. The constructor replaces the worker of the
// base fixture, so pages have to be pushed with the members as they are after it, which
// pushKeptList does.
class KeptGamesListTest : public GamesListPageTest {
protected:
    KeptGamesListTest() {
        // A worker that keeps its answers here, and a service that counts as
        // unreachable when it takes longer than 300 ms.
        network::HttpClient::TestOptions options;
        // The loopback server speaks HTTPS with a test certificate, so the client needs the
        // matching CA bundle in the options it is given here.
        options.caBundle = TestHttpsServer::caBundle();
        options.connectionTimeout = std::chrono::milliseconds(300);
        options.readTimeout = std::chrono::milliseconds(300);
        client->setTestOptions(options);
        worker = std::make_shared<network::HttpWorker>(client);
        // Set before start(), so the cache is in place from the worker's first request on. The
        // member initialisers have run by the time this body does, so `kept` already exists.
        worker->setSavedAnswers(kept);
        worker->start();
    }

    // Puts a one-card page into the cache directly, as if an earlier run had loaded it. `at` is in
    // Unix seconds and is the time the offline banner reports.
    void keepFirstPage(const std::string& name, std::int64_t at) {
        kept->keep(
            GamesListPage::firstPageKey(),
            network::SavedAnswer{nlohmann::json::parse(gamesPage(1, 1, game("g1", name, "Kept"))), at, {}});
    }

    GamesListPage* pushKeptList() {
        auto page = std::make_unique<GamesListPage>(client, worker, router, nullptr);
        // Set before the push, so the first failure already uses the manual clock. The random
        // source gives 0.0, which fixes the jitter at its least and makes the waits exact.
        page->setRetryForTesting(clock.function(), RetryBackoff([] { return 0.0; }));
        // Taken before the move, which leaves `page` empty. The pointer does not own the page and
        // is valid only while the router holds it.
        GamesListPage* pointer = page.get();
        router->push(std::move(page));
        return pointer;
    }

    // The delay of 1500 ms is five times the read timeout set above, so the client gives up first
    // and the content of the answer should not appear. The response is taken by value, so the
    // caller's own stays undelayed.
    static ScriptedResponse tooSlow(ScriptedResponse response) {
        response.delay = std::chrono::milliseconds(1500);
        return response;
    }

    // Declared before the cache that is built from its path. Members are destroyed in reverse
    // order, so the fixture lets go of its cache before the folder goes.
    TempDir folder;
    std::shared_ptr<cache::CatalogueCache> kept = std::make_shared<cache::CatalogueCache>(folder.path());
    ManualClock clock;
};

}  // namespace

TEST_F(KeptGamesListTest, FirstFrameShowsTheKeptGridUntilTheAnswerReplacesItInPlace) {
    // Both versions use the ids g1 to g20 in the same order and differ in the names alone, so the
    // fresh answer describes the same cards. Twenty of them make the grid tall enough to scroll.
    const auto twenty = [](const std::string& prefix) {
        std::string games;
        for (int i = 1; i <= 20; ++i) {
            games += (i > 1 ? "," : "") + game("g" + std::to_string(i), prefix + std::to_string(i), "");
        }
        return gamesPage(1, 1, games);
    };
    kept->keep(GamesListPage::firstPageKey(),
               network::SavedAnswer{nlohmann::json::parse(twenty("Kept ")), 1'700'000'000, {}});
    server.respond("GET", gamesPath, held(TestHttpsServer::success(twenty("Fresh "))));
    // A second cache on the same folder, as after a restart: it has to read from disk what `kept`
    // stored there.
    cache::CatalogueCache startUp(folder.path());
    startUp.preload(GamesListPage::firstPageKey());
    // The preload runs in the background. The first frame is the one under test, so the page must
    // not be pushed before the saved answer is ready.
    while (!startUp.preloadFinished()) {
        std::this_thread::yield();
    }
    auto page = std::make_unique<GamesListPage>(client, worker, router, nullptr);
    // The deleter does nothing because the cache is a local variable; the shared pointer just
    // lends it to the page.
    page->showKeptFirstPage(std::shared_ptr<cache::CatalogueCache>(&startUp, [](cache::CatalogueCache*) {}));
    router->push(std::move(page));
    ui.frame();
    EXPECT_TRUE(ui.shows("Kept 1")) << ui.text();
    // The answer is still held at this point: saved cards stand in for the loading text, and a
    // request that is merely open is not yet an outage.
    EXPECT_FALSE(ui.shows("Loading games..."));
    EXPECT_FALSE(ui.shows("Offline"));

    // The person moves down the kept grid with the keyboard before the
    // answer comes: the focus and the scroll stay where they are after it.
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    const UiItem* first = ui.findItem("##card");
    ASSERT_NE(first, nullptr);
    const unsigned int firstCard = first->id;
    for (int press = 0; press < 8 && ui.context()->NavId != firstCard; ++press) {
        ui.pressKey(ImGuiKey_Tab);
    }
    ASSERT_EQ(ui.context()->NavId, firstCard) << ui.text();
    for (int press = 0; press < 3; ++press) {
        ui.pressKey(ImGuiKey_DownArrow);
    }
    ui.frame(2);
    ImGuiWindow* window = ImGui::FindWindowByName("Games List");
    ASSERT_NE(window, nullptr);
    // Noted before the answer is released and compared exactly afterwards. The check that the
    // scroll is above zero keeps this from passing on a grid that had not moved at all.
    const unsigned int focused = ui.context()->NavId;
    const float scroll = window->Scroll.y;
    EXPECT_GT(scroll, 0.0f) << "the focus moved the grid";
    EXPECT_NE(focused, firstCard);

    ASSERT_TRUE(server.waitForHeld(1));
    server.release();
    ASSERT_TRUE(ui.frameUntilShown("Fresh 1")) << ui.text();
    ui.frame(2);
    EXPECT_FALSE(ui.shows("Kept 1"));
    // The focus survives only if the new cards get the same ImGui ids as the kept ones, so an id
    // must not depend on the name, which has changed.
    EXPECT_EQ(ui.context()->NavId, focused);
    EXPECT_EQ(window->Scroll.y, scroll);
    // Destroys the page while `startUp` still exists, since the page holds a pointer that does not
    // keep that cache alive.
    router->clear();
}

TEST_F(KeptGamesListTest, OutageShowsTheKeptGridUnderABannerAndRetriesWithBackoffUntilBack) {
    const std::int64_t keptAt = 1'700'000'000;
    keepFirstPage("Kept Game", keptAt);
    // Two answers that come too late make the outage, the prompt third one ends it. "Late Game"
    // would appear only if a timed-out answer were used.
    server.respondSequence("GET", gamesPath,
                           {tooSlow(TestHttpsServer::success(gamesPage(1, 1, game("g1", "Late Game", "")))),
                            tooSlow(TestHttpsServer::success(gamesPage(1, 1, game("g1", "Late Game", "")))),
                            TestHttpsServer::success(gamesPage(1, 1, game("g1", "Fresh Game", "")))});
    // Created before the page is pushed, so that the layout records of its frames are captured for
    // recordedBox.
    const LogCapture log;
    pushKeptList();
    const std::string banner = "Offline \xe2\x80\x94 showing the catalogue as of " + localTimeText(keptAt);
    ASSERT_TRUE(ui.frameUntilShown(banner)) << ui.text();
    EXPECT_TRUE(ui.shows("Kept Game"));
    EXPECT_FALSE(ui.shows("Error"));
    ui.frame();
    const auto offlineCard = recordedBox(log, "card0");
    const auto strip = recordedBox(log, "OfflineBanner");
    ASSERT_TRUE(offlineCard && strip) << log.dump();
    // Index 1 is the top edge, and y grows downwards: the banner starts lower than the first card.
    EXPECT_GT((*strip)[1], (*offlineCard)[1]) << "the banner runs along the bottom, not over the grid";

    // The waits: 750 ms (the least jitter of the first second), then 1.5 s.
    clock.advance(std::chrono::milliseconds(740));
    // At 740 ms the wait of 750 ms is not over, so no request may go out; the 20 ms that follow
    // bring it to 760 and the second one is sent.
    ui.frame(3);
    EXPECT_EQ(server.requestCount(), 1u);
    clock.advance(std::chrono::milliseconds(20));
    ASSERT_TRUE(frameUntilRequests(2));
    // The second attempt has to time out before the clock moves on, or the steps below would not
    // measure the second wait. That one is bracketed in the same way, at 1490 and 1510 ms.
    ASSERT_TRUE(ui.frameUntil([&] { return drainWorker(); }));
    ui.frame(2);
    EXPECT_TRUE(ui.shows(banner)) << ui.text();
    clock.advance(std::chrono::milliseconds(1490));
    ui.frame(3);
    EXPECT_EQ(server.requestCount(), 2u);
    clock.advance(std::chrono::milliseconds(20));
    ASSERT_TRUE(frameUntilRequests(3));

    // Back: the page refreshes by itself and the banner goes; the grid
    // stays where it was.
    ASSERT_TRUE(ui.frameUntilShown("Fresh Game")) << ui.text();
    EXPECT_FALSE(ui.shows(banner));
    ui.frame();
    // The latest record no longer names the banner, so it has left the layout as well as the text.
    EXPECT_FALSE(recordedBox(log, "OfflineBanner"));
    EXPECT_EQ(recordedBox(log, "card0"), offlineCard) << log.dump();
    // Two minutes are far longer than both waits, so a retry still scheduled after the success
    // would show up as a fourth request.
    clock.advance(std::chrono::minutes(2));
    ui.frame(3);
    EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(KeptGamesListTest, ServiceErrorIsShownAsAnErrorNotAsOffline) {
    keepFirstPage("Kept Game", 1'700'000'000);
    // A 503 is still an answer: the service was reached and says itself what is wrong. The kept
    // page is in the cache, yet this must not be presented as being offline.
    server.respond(
        "GET", gamesPath,
        failure(503, R"({"success":false,"error":{"code":5003,"message":"Down for maintenance"}})"));
    pushKeptList();
    ASSERT_TRUE(ui.frameUntilShown("Error: Down for maintenance")) << ui.text();
    EXPECT_TRUE(ui.shows("Retry"));
    EXPECT_FALSE(ui.shows("Offline"));
    // A failure the service reports is left to the Retry button: even after two minutes the page
    // has not asked again by itself.
    clock.advance(std::chrono::minutes(2));
    ui.frame(3);
    EXPECT_EQ(server.requestCount(), 1u);
}

namespace {

// Stands over the list as an opened game would.
class BlankPage : public IPage {
public:
    void update(float /*deltaTime*/) override {}
    void render() override {}
    std::string getTitle() override { return "Blank"; }
};

}  // namespace

TEST_F(KeptGamesListTest, FailedNextKeepsTheGridUnderTheErrorAndRetriesWhileOnTop) {
    // Page 2 was never kept: the service does not answer for it, twice.
    server.respondSequence("GET", gamesPath,
                           {TestHttpsServer::success(gamesPage(1, 2, game("g1", "First Game", ""))),
                            tooSlow(TestHttpsServer::success(gamesPage(2, 2, game("g2", "Late Game", "")))),
                            tooSlow(TestHttpsServer::success(gamesPage(2, 2, game("g2", "Late Game", "")))),
                            TestHttpsServer::success(gamesPage(2, 2, game("g2", "Second Game", "")))});
    pushKeptList();
    ASSERT_TRUE(ui.frameUntilShown("First Game")) << ui.text();
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(frameUntilRequests(2));
    ASSERT_TRUE(ui.frameUntilShown("Error:")) << ui.text();
    EXPECT_TRUE(ui.shows("First Game")) << "the grid shown stays: " << ui.text();
    EXPECT_TRUE(ui.shows("Page 1 of 2"));
    const UiItem* retry = ui.findItem("Retry");
    const UiItem* card = ui.findItem("##card");
    ASSERT_NE(retry, nullptr);
    ASSERT_NE(card, nullptr);
    // The error takes its place above the grid and does not cover it: the lower edge of Retry lies
    // above the upper edge of the first card.
    EXPECT_LT(retry->maxY, card->minY) << "the error and Retry are above the cards";

    // It asks again by itself after the backoff, keeping the grid.
    clock.advance(std::chrono::milliseconds(740));
    // The first wait is again 750 ms, so nothing is sent at 740 and the retry goes out at 760.
    ui.frame(3);
    EXPECT_EQ(server.requestCount(), 2u);
    clock.advance(std::chrono::milliseconds(20));
    ASSERT_TRUE(frameUntilRequests(3));
    ASSERT_TRUE(ui.frameUntil([&] { return drainWorker(); }));
    ui.frame(2);
    // The second timeout changes nothing on screen: the error and the cards of page 1 both stay.
    EXPECT_TRUE(ui.shows("Error:")) << ui.text();
    EXPECT_TRUE(ui.shows("First Game"));

    // Not while another page is on top.
    router->push(std::make_unique<BlankPage>());
    // Drawn with the other page on top before the clock moves, so the retry falls due while the
    // list is covered.
    ui.frame(2);
    clock.advance(std::chrono::minutes(2));
    ui.frame(3);
    EXPECT_EQ(server.requestCount(), 3u);

    // Back on top it asks at once; the answer replaces the grid.
    router->pop();
    // The clock is not moved again after the pop: the retry fell due while the list was covered,
    // so returning to the top is enough to send it.
    ASSERT_TRUE(ui.frameUntilShown("Second Game")) << ui.text();
    EXPECT_FALSE(ui.shows("First Game"));
    EXPECT_FALSE(ui.shows("Error:"));
    EXPECT_TRUE(ui.shows("Page 2 of 2"));
    // The first load, Next, one retry after the wait and one on return; the two minutes under the
    // other page added none.
    EXPECT_EQ(server.requestCount(), 4u);
}
