// The catalogue pages with a real image cache (which needs an OpenGL
// context): a card opens the game's overview and "<- Back" returns to the
// list where it was; only visible cards ask for thumbnails; the overview asks
// the cache for the primary image it chose, shows a gallery image at full
// size, and every picture keeps its aspect ratio.
#include "PageTestSupport.h"

#include "cache/ImageCache.h"
#include "support/DrawListProbe.h"
#include "support/GlTestContext.h"
#include "support/TempDir.h"
#include "support/TestImages.h"
#include "ui/GameOverviewPage.h"
#include "ui/GamesListPage.h"
#include "ui/Theme.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <cfloat>

#include <string>

namespace {

using testsupport::TestHttpsServer;
using State = cache::ImageCache::EntryState;

const std::string gamesPath = "/api/v1/public/games";

// Wraps ready-made JSON entries in the list answer's envelope. `games` is pasted in as it stands,
// so it must already be comma-separated objects, or empty for an empty list. The total assumes
// full pages: 3 pages give "total":60, however many entries are really passed.
std::string gamesPage(int page, int totalPages, const std::string& games) {
    return R"({"page":)" + std::to_string(page) + R"(,"page_size":20,"total":)" +
           std::to_string(totalPages * 20) + R"(,"total_pages":)" + std::to_string(totalPages) +
           R"(,"games":[)" + games + "]}";
}

// Builds entries g0, g1 and so on, with the comma put before each entry but the first, so the
// result fits between the brackets of gamesPage(). The full stop after the number ends each name:
// "Game 1." is not the beginning of "Game 10.", so a search for one cannot match the other.
std::string manyGames(int count) {
    std::string games;
    for (int n = 0; n < count; ++n) {
        games += n > 0 ? R"(,{"id":"g)" : R"({"id":"g)";
        games += std::to_string(n);
        games += R"(","owner_user_id":"u","username":"alice","name":"Game )";
        games += std::to_string(n);
        games += R"(.","type":"game"})";
    }
    return games;
}

// Adds a GL context and a real image cache to the page fixture. `gl` is declared before `images`,
// so the context is built first and destroyed last. Pages under test are handed the same cache,
// which lets a test ask stateOf() which pictures a page has requested.
class CataloguePagesGlTest : public PageTest {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // missing context. TearDown() still runs then, with `images` empty.
        ASSERT_TRUE(gl.ok()) << gl.error();
        images = std::make_shared<cache::ImageCache>(client, cacheFolder.path(), 500);
        // The pictures come from the same HTTPS test server as the API, so the loader needs the
        // server's CA bundle as well. It has to be set before a page is pushed, since laying out a
        // page can already start downloads.
        cache::ImageLoader::TestOptions imageOptions;
        imageOptions.caBundle = TestHttpsServer::caBundle();
        images->setTestOptions(imageOptions);
    }

    void TearDown() override {
        // The pages go first because they were given the cache as a shared pointer. While one of
        // them still holds it, the reset below gives up just this reference and the cache lives
        // on.
        router->clear();
        images.reset();  // while the context exists
    }

    std::string imageUrl(const std::string& name) const { return server.baseUrl() + "/img/" + name; }

    GlTestContext gl;
    TempDir cacheFolder;
    std::shared_ptr<cache::ImageCache> images;
};

TEST_F(CataloguePagesGlTest, CardOpensTheOverviewAndBackKeepsThePlace) {
    // The entry has an owner id but no username, so the overview has to be requested under
    // "owner-1", the path answered below. The list answer also says page 1 of 2 to every request,
    // so the label shown cannot prove which page was asked for; the recorded request at the end
    // does that.
    const std::string list = R"({"page":1,"page_size":20,"total":40,"total_pages":2,"games":[
        {"id":"g1","owner_user_id":"owner-1","name":"Ownerless","thumbnail":")" +
                             imageUrl("t1.png") + R"("}]})";
    server.respond("GET", "/api/v1/public/games", TestHttpsServer::success(list));
    server.respond("GET", "/api/v1/public/user/owner-1/games/g1",
                   TestHttpsServer::success(R"({"asset": {"id": "g1", "name": "Ownerless"}})"));
    router->push(std::make_unique<GamesListPage>(client, worker, router, images));
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    // No picture is registered for t1.png, so the download's outcome does not matter here. Any
    // state but Absent shows that the card asked.
    EXPECT_NE(images->stateOf(imageUrl("t1.png")), State::Absent) << "the thumbnail is asked for";
    ASSERT_TRUE(ui.type("##Search", "own", true));
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));

    ASSERT_TRUE(ui.click("##card"));
    ASSERT_NE(router->currentPage(), nullptr);
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:")) << ui.text();
    EXPECT_EQ(router->currentPage()->getTitle(), "Game: Ownerless");

    // Empties the request log, so that the comparison below sees just what coming back causes, not
    // the earlier load, search and page change.
    server.clearRequests();
    ASSERT_TRUE(ui.click("<- Back"));
    EXPECT_EQ(router->currentPage()->getTitle(), "Games");
    ui.frame();
    EXPECT_TRUE(ui.shows("Page 1 of 2")) << "the cards stay while the page refreshes";
    // The refresh runs on the worker. Its request is sure to be in the log only once the worker
    // has finished.
    ASSERT_TRUE(drainWorker());
    EXPECT_EQ(targetsFor("/api/v1/public/games"),
              std::vector<std::string>{"/api/v1/public/games?page=2&page_size=20&search=own"})
        << "the search and the page are kept";
}

// Two games cover the choice of primary image. "b" has a cover and a thumbnail but no gallery, and
// the cover must win; "a" has a cover and a gallery, and the gallery's first picture must win. The
// cache outlives the change of page, so the picture names differ between the games: a request left
// by one cannot satisfy or spoil a check on the other.
TEST_F(CataloguePagesGlTest, OverviewChoosesThePrimaryImageAndShowsOneFullSize) {
    std::string gallery;
    for (int n = 0; n < 8; ++n) {
        if (n > 0) {
            gallery += ",";
        }
        gallery += "{\"url\":\"";
        std::string name = "g";  // appended piecewise: GCC 12 warns falsely on "g" + string
        name += std::to_string(n);
        name += ".png";
        gallery += imageUrl(name);
        gallery += "\"}";
    }
    const std::string withGallery = R"({"asset": {"id": "a", "name": "Pictures", "cover_image": ")" +
                                    imageUrl("cover.png") + R"("}, "images": [)" + gallery + "]}";
    const std::string coverOnly = R"({"asset": {"id": "b", "name": "Covered", "cover_image": ")" +
                                  imageUrl("only-cover.png") + R"(", "thumbnail": ")" +
                                  imageUrl("thumb.png") + R"("}})";
    server.respond("GET", "/api/v1/public/user/alice/games/a", TestHttpsServer::success(withGallery));
    server.respond("GET", "/api/v1/public/user/alice/games/b", TestHttpsServer::success(coverOnly));

    router->push(std::make_unique<GameOverviewPage>(client, worker, router, images, "alice", "b"));
    ASSERT_TRUE(ui.frameUntilShown("Primary Image:")) << ui.text();
    EXPECT_NE(images->stateOf(imageUrl("only-cover.png")), State::Absent);
    // The picture passed over must not be requested at all, so Absent is checked as strictly as
    // the request for the chosen one.
    EXPECT_EQ(images->stateOf(imageUrl("thumb.png")), State::Absent);

    router->clear();
    router->push(std::make_unique<GameOverviewPage>(client, worker, router, images, "alice", "a"));
    ASSERT_TRUE(ui.frameUntilShown("Primary Image:")) << ui.text();
    EXPECT_NE(images->stateOf(imageUrl("g0.png")), State::Absent);
    EXPECT_EQ(images->stateOf(imageUrl("cover.png")), State::Absent);

    ASSERT_TRUE(ui.click("Images"));
    ui.frame();
    // Occurrences count from zero, so 7 is the last of the eight thumbnails. In the same way the
    // click on occurrence 3 below opens "4 of 8", and the right arrow moves on to "5 of 8".
    EXPECT_NE(ui.findItem("##image", 7), nullptr);
    EXPECT_FALSE(ui.shows("Full Size:"));
    ASSERT_TRUE(ui.click("##image", 3));
    ui.frame();  // the view replaces the grid from the next frame
    EXPECT_TRUE(ui.shows("Full Size:"));
    EXPECT_TRUE(ui.shows("4 of 8"));
    ui.pressKey(ImGuiKey_RightArrow);
    EXPECT_TRUE(ui.shows("5 of 8")) << ui.text();
    EXPECT_EQ(ui.count("Full Size:"), 1);
    ui.pressKey(ImGuiKey_Escape);
    EXPECT_FALSE(ui.shows("Full Size:"));
    EXPECT_EQ(router->currentPage()->getTitle(), "Game: Pictures") << "Escape closed the view, not the page";
    // Opens another picture to try the second way out, the button, after Escape has been shown to
    // work.
    ASSERT_TRUE(ui.click("##image", 1));
    ASSERT_TRUE(ui.click("Close"));
    ui.frame();  // the click lands after this frame's view was drawn
    EXPECT_FALSE(ui.shows("Full Size:"));
}

TEST_F(CataloguePagesGlTest, OnlyVisibleCardsAskForThumbnails) {
    // Far more entries than a page (5,000 rather than the 100,000 the
    // answer claims: reading that many takes a minute under the sanitizers).
    std::string games;
    // Each entry gets a picture address that ends in its own number, so the state of /img/7 tells
    // whether card 7 asked. None of the addresses has an answer registered; the test is about the
    // asking.
    for (int n = 0; n < 5000; ++n) {
        games += n > 0 ? R"(,{"id":"g)" : R"({"id":"g)";
        games += std::to_string(n);
        games += R"(","owner_user_id":"u","name":"G","thumbnail":")";
        games += imageUrl(std::to_string(n));
        games += "\"}";
    }
    server.respond("GET", "/api/v1/public/games",
                   TestHttpsServer::success(R"({"page":1,"page_size":20,"total":100000,"total_pages":5000,)"
                                            R"("games":[)" +
                                            games + "]}"));
    router->push(std::make_unique<GamesListPage>(client, worker, router, images));
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 5000", std::chrono::seconds(60)));
    ui.frame(3);
    int asked = 0;
    // Looks at the first 40 entries, eight rows of five, which is well past what fits. A page that
    // asked for everything would count 40 here.
    for (int n = 0; n < 40; ++n) {
        asked += images->stateOf(imageUrl(std::to_string(n))) != State::Absent ? 1 : 0;
    }
    // Five columns; two or three rows fit in 740 pixels.
    EXPECT_GE(asked, 10);
    // Two visible rows of five ask for 10 pictures and three rows for 15. Entry 19 ends the fourth
    // row, which holds 15 to 19, so it must stay Absent.
    EXPECT_LE(asked, 15);
    EXPECT_EQ(images->stateOf(imageUrl("19")), State::Absent) << "the fourth row is out of view";
}

TEST_F(CataloguePagesGlTest, ThumbnailsInViewStartWithTheAnswerBeforeAFrameShowsIt) {
    std::string games;
    for (int n = 0; n < 20; ++n) {
        games += n > 0 ? R"(,{"id":"g)" : R"({"id":"g)";
        games += std::to_string(n) + R"(","owner_user_id":"u","name":"G","thumbnail":")" +
                 imageUrl(std::to_string(n)) + "\"}";
    }
    testsupport::ScriptedResponse answer = TestHttpsServer::success(
        R"({"page":1,"page_size":20,"total":20,"total_pages":1,"games":[)" + games + "]}");
    // Holding the answer fixes the order: the page is laid out first, which settles how many cards
    // fit, and the entries arrive afterwards. Without the hold the answer could come before the
    // first frame.
    answer.hold = true;  // until the first frame has laid the page out
    server.respond("GET", "/api/v1/public/games", answer);
    router->push(std::make_unique<GamesListPage>(client, worker, router, images));
    ui.frame();
    // The release must find the request already waiting at the server, so this waits for one held
    // request first.
    ASSERT_TRUE(server.waitForHeld(1));
    server.release();
    // No frame from here: the answer itself sets the thumbnails going.
    ASSERT_TRUE(images->waitForLoader(std::chrono::seconds(20))) << "no thumbnail started";
    EXPECT_NE(images->stateOf(imageUrl("0")), State::Absent);
    EXPECT_EQ(images->stateOf(imageUrl("19")), State::Absent) << "the fourth row is out of view";
}

// A card's fill is left out under a thumbnail that hides it, so the software
// renderer does not paint those pixels twice; under a picture with see-through
// pixels, or one still fading in, the fill stays. The fill still reaches the
// card's edges beside and above the picture.
TEST_F(CataloguePagesGlTest, CardFillIsLeftOutUnderAnOpaqueThumbnailOnly) {
    testsupport::ScriptedResponse opaque;
    opaque.body = encodeTestImage(TestImageFormat::Png, 64, 64);
    opaque.contentType = "image/png";
    server.respond("GET", "/img/opaque.png", opaque);
    // Draws the see-through picture by hand: one flat colour with alpha 128 of 255, about half
    // opaque. It is saved as PNG, which keeps the alpha channel, so the cache decodes a picture
    // that really has translucent pixels.
    SDL_Surface* clear = SDL_CreateSurface(64, 64, SDL_PIXELFORMAT_RGBA32);
    ASSERT_NE(clear, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_FillSurfaceRect(clear, nullptr, SDL_MapSurfaceRGBA(clear, 200, 40, 40, 128)));
    SDL_IOStream* io = SDL_IOFromDynamicMem();
    // `false` leaves the stream open after saving, because its size and bytes are still to be
    // read; SDL_CloseIO() below ends it.
    ASSERT_TRUE(IMG_SavePNG_IO(clear, io, false)) << SDL_GetError();
    SDL_DestroySurface(clear);
    testsupport::ScriptedResponse translucent;
    translucent.body.resize(static_cast<std::size_t>(SDL_GetIOSize(io)));
    // Saving leaves the position at the end of the stream. Without going back to the start the
    // read would return nothing.
    SDL_SeekIO(io, 0, SDL_IO_SEEK_SET);
    ASSERT_EQ(SDL_ReadIO(io, translucent.body.data(), translucent.body.size()), translucent.body.size());
    SDL_CloseIO(io);
    translucent.contentType = "image/png";
    server.respond("GET", "/img/clear.png", translucent);
    const std::string list = R"({"page":1,"page_size":20,"total":2,"total_pages":1,"games":[
        {"id":"g1","owner_user_id":"u","name":"Solid","thumbnail":")" +
                             imageUrl("opaque.png") + R"("},
        {"id":"g2","owner_user_id":"u","name":"Glass","thumbnail":")" +
                             imageUrl("clear.png") + R"("}]})";
    server.respond("GET", "/api/v1/public/games", TestHttpsServer::success(list));
    router->push(std::make_unique<GamesListPage>(client, worker, router, images));
    // Dear ImGui's free functions act on the current context, so the test selects the one its
    // pages are drawn in before using the IO, and again before reading the style colour.
    ImGui::SetCurrentContext(ui.context());
    // This position is Dear ImGui's way of saying that there is no mouse. It keeps both cards from
    // being hovered, as the test looks for the plain surface colour.
    ImGui::GetIO().AddMousePosEvent(-FLT_MAX, -FLT_MAX);
    ASSERT_TRUE(ui.frameUntil([&] {
        return images->stateOf(imageUrl("opaque.png")) == State::Ready &&
               images->stateOf(imageUrl("clear.png")) == State::Ready;
    }));
    ImGui::SetCurrentContext(ui.context());
    const ImU32 fill = ImGui::GetColorU32(Theme::active().colours().surface);
    // Finds the middle of a card's picture from the card's rectangle. The padding cancels out: on
    // a card 200 wide with padding 10, the picture is 180 wide and its middle lies 10 + 90 = 100
    // below the top, half the card's width. A card that is not found gives a point outside the
    // window.
    const auto thumbnailCentre = [&](int card) {
        const UiItem* item = ui.findItem("##card", card);
        // The square thumbnail spans the card's width less its padding.
        return item == nullptr ? ImVec2(-1, -1)
                               : ImVec2(item->center().x, item->minY + (item->maxX - item->minX) * 0.5f);
    };
    ui.frame();
    EXPECT_GT(trianglesOfColourAt("Games List", fill, thumbnailCentre(0)), 0) << "fading in: the fill stays";
    // Runs past the end of the fade, counted at 60 frames a second with four to spare. A fade of
    // 0.25 seconds, for example, would take 15 + 4 = 19 frames.
    ui.frame(static_cast<int>(measure::imageFadeSeconds * 60.0f) + 4);
    EXPECT_EQ(trianglesOfColourAt("Games List", fill, thumbnailCentre(0)), 0) << "hidden by the picture";
    EXPECT_GT(trianglesOfColourAt("Games List", fill, thumbnailCentre(1)), 0) << "seen through the picture";
    // Checks a point two pixels inside each of the four edges. The first card matters most: its
    // fill is missing under the picture but must still be there around it.
    for (int card = 0; card < 2; ++card) {
        SCOPED_TRACE(card);
        const UiItem* item = ui.findItem("##card", card);
        ASSERT_NE(item, nullptr);
        const ImVec2 centre = thumbnailCentre(card);
        EXPECT_GT(trianglesOfColourAt("Games List", fill, ImVec2(item->minX + 2.0f, centre.y)), 0);
        EXPECT_GT(trianglesOfColourAt("Games List", fill, ImVec2(item->maxX - 2.0f, centre.y)), 0);
        EXPECT_GT(trianglesOfColourAt("Games List", fill, ImVec2(centre.x, item->minY + 2.0f)), 0);
        EXPECT_GT(trianglesOfColourAt("Games List", fill, ImVec2(centre.x, item->maxY - 2.0f)), 0);
    }
}

TEST_F(CataloguePagesGlTest, ImagesKeepTheirAspectRatioInsideTheirBoxes) {
    struct Picture {
        const char* name;
        int width;
        int height;
    };
    const Picture pictures[] = {{"wide.png", 320, 180}, {"tall.png", 90, 160}, {"square.png", 64, 64}};
    std::string gallery;
    for (const Picture& picture : pictures) {
        testsupport::ScriptedResponse png;
        png.body = encodeTestImage(TestImageFormat::Png, picture.width, picture.height);
        png.contentType = "image/png";
        server.respond("GET", std::string("/img/") + picture.name, png);
        gallery += gallery.empty() ? R"({"url":")" : R"(,{"url":")";
        gallery += imageUrl(picture.name);
        gallery += "\"}";
    }
    server.respond(
        "GET", "/api/v1/public/user/alice/games/p",
        TestHttpsServer::success(R"({"asset": {"id": "p", "name": "Shapes"}, "images": [)" + gallery + "]}"));
    router->push(std::make_unique<GameOverviewPage>(client, worker, router, images, "alice", "p"));
    ASSERT_TRUE(ui.frameUntilShown("Primary Image:"));
    ASSERT_TRUE(ui.selectTab("Images"));
    // The shapes can be checked only when the real pictures are drawn, so every one of them has to
    // be Ready first.
    ASSERT_TRUE(ui.frameUntil([&] {
        for (const Picture& picture : pictures) {
            if (images->stateOf(imageUrl(picture.name)) != State::Ready) {
                return false;
            }
        }
        return true;
    }));
    ui.frame(2);
    // Checks the ratio and the longer side, which together fix both dimensions. The 320 x 180
    // picture in a box of 150 must be drawn 150 x 84.4, and the 90 x 160 one 84.4 x 150. The 64 x
    // 64 picture must grow to 150 x 150, so thumbnails are enlarged as well as reduced.
    const auto checkShape = [](const DrawnRect& rect, const Picture& picture, float side) {
        SCOPED_TRACE(picture.name);
        const ImVec2 size = rect.size();
        EXPECT_NEAR(size.x / size.y, static_cast<float>(picture.width) / static_cast<float>(picture.height),
                    0.02f);
        EXPECT_NEAR(std::max(size.x, size.y), side, 0.5f);
    };
    const std::vector<DrawnImage> thumbnails = imagesIn("Game Overview");
    // Stops before the loop indexes three rectangles. They are paired with `pictures` by position,
    // so the grid has to draw in gallery order.
    ASSERT_EQ(thumbnails.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
        checkShape(thumbnails[n].rect, pictures[n], 150.0f);
    }
    // At full size a picture smaller than the window is shown at its own size.
    ASSERT_TRUE(ui.click("##image", 0));
    ui.frame(2);
    const std::vector<DrawnImage> full = imagesIn("Game Overview");
    ASSERT_EQ(full.size(), 1u);
    checkShape(full[0].rect, pictures[0], 320.0f);
}

TEST_F(CataloguePagesGlTest, BackKeepsTheSearchFilterPageAndScrollAndRefreshesInTheBackground) {
    // Every list request gets this same answer, page 2 of 3, including the first. The label
    // therefore says nothing about the page requested, and the test relies on the recorded targets
    // instead.
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(2, 3, manyGames(20))));
    // Gives every game an overview, so whichever card the click lands on after scrolling can open.
    for (int n = 0; n < 20; ++n) {
        server.respond("GET", "/api/v1/public/user/alice/games/g" + std::to_string(n),
                       TestHttpsServer::success(R"({"asset": {"id": "g", "name": "A game"}})"));
    }
    // The cards shown stay on screen while the next answer loads: wait for
    // each answer itself before clicking where it puts the controls.
    const auto answered = [this](std::size_t requests) {
        ASSERT_TRUE(frameUntilRequests(requests));
        ASSERT_TRUE(drainWorker());
        ui.frame(2);
        EXPECT_TRUE(ui.shows("Page 2 of 3"));
        EXPECT_FALSE(ui.shows("Loading games..."));
    };
    router->push(std::make_unique<GamesListPage>(client, worker, router, images));
    answered(1);
    ASSERT_TRUE(ui.type("##Search", "space", true));
    answered(2);
    ASSERT_TRUE(ui.click("##TypeFilter"));
    ASSERT_TRUE(ui.click("asset"));
    answered(3);
    ASSERT_TRUE(ui.click("Next"));
    answered(4);
    ASSERT_TRUE(ui.frameUntilShown("Game 0."));
    // Dear ImGui keeps a window's record when the window is no longer drawn, so this pointer can
    // still be read after the overview has been open.
    ImGuiWindow* list = ImGui::FindWindowByName("Games List");
    ASSERT_NE(list, nullptr);
    // The wheel scrolls the window under the mouse, so the pointer is put over the list first. A
    // negative wheel value scrolls down.
    ImGui::GetIO().AddMousePosEvent(640.0f, 500.0f);
    ImGui::GetIO().AddMouseWheelEvent(0.0f, -3.0f);
    ui.frame(3);
    const float scrolled = list->Scroll.y;
    // With a scroll of zero the comparison at the end would also pass for a list that had simply
    // gone back to the top.
    ASSERT_GT(scrolled, 0.0f);

    // A card the scrolled view still shows opens its game; Escape comes back.
    ASSERT_TRUE(ui.click("##card", 5));
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:")) << ui.text();
    // Counted while the overview is open, so the difference afterwards is what coming back
    // requested.
    const std::size_t before = targetsFor(gamesPath).size();
    ui.pressKey(ImGuiKey_Escape);
    EXPECT_EQ(router->currentPage()->getTitle(), "Games");
    EXPECT_FALSE(ui.shows("Loading games...")) << "the cards stay while the page refreshes";
    EXPECT_TRUE(ui.shows("space"));
    EXPECT_TRUE(ui.shows("asset"));
    ASSERT_TRUE(drainWorker());
    ui.frame(2);
    EXPECT_EQ(list->Scroll.y, scrolled);
    const std::vector<std::string> targets = targetsFor(gamesPath);
    ASSERT_EQ(targets.size(), before + 1) << "exactly one request for that page";
    EXPECT_EQ(targets.back(), gamesPath + "?page=2&page_size=20&search=space&type=asset");
}

TEST_F(CataloguePagesGlTest, KeyboardMovesBetweenCardsAndEnterOpensOne) {
    // Dear ImGui moves the focus between items with the arrow keys only while this flag is set.
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(1, 1, manyGames(3))));
    server.respond("GET", "/api/v1/public/user/alice/games/g1",
                   TestHttpsServer::success(R"({"asset": {"id": "g1", "name": "Game 1."}})"));
    router->push(std::make_unique<GamesListPage>(client, worker, router, images));
    ASSERT_TRUE(ui.frameUntilShown("Game 2."));
    const unsigned int first = ui.findItem("##card", 0)->id;
    const unsigned int second = ui.findItem("##card", 1)->id;
    // Presses Tab until the first card has the focus, at most eight rounds, so the test does not
    // depend on how many controls come before the cards. NavId is the id of the focused item.
    for (int press = 0; press < 8 && ui.context()->NavId != first; ++press) {
        ui.pressKey(ImGuiKey_Tab);
        if (ui.context()->NavId != first && ImGui::GetIO().WantTextInput) {
            ui.pressKey(ImGuiKey_Tab);  // leave the search field
        }
    }
    ASSERT_EQ(ui.context()->NavId, first) << "Tab reaches the first card";
    ui.pressKey(ImGuiKey_RightArrow);
    ASSERT_EQ(ui.context()->NavId, second) << "the arrow moves to the next card";
    // Only g1 has an overview answer, so the title below also proves that the second card was the
    // one opened.
    ui.pressKey(ImGuiKey_Enter);
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:")) << ui.text();
    EXPECT_EQ(router->currentPage()->getTitle(), "Game: Game 1.");
    ui.pressKey(ImGuiKey_Backspace);
    EXPECT_EQ(router->currentPage()->getTitle(), "Games");
}

}  // namespace

// The whole way with keys alone: search, filter and page in the list, a card,
// the Images tab, a picture at full size and back out to the list as it was.
class KeyboardPathGlTest : public CataloguePagesGlTest {
protected:
    void SetUp() override {
        // The base version has to be called by name, since overriding replaces it; without it
        // there would be no image cache.
        CataloguePagesGlTest::SetUp();
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    }

    unsigned int navId() const { return ui.context()->NavId; }

    // Presses Tab until the item has the focus; false after `limit` presses.
    bool tabTo(const std::string& label, int occurrence = 0, int limit = 12) {
        // Looks before it presses, so an item that already has the focus costs no key press. The
        // item is looked up afresh each time because every press draws new frames. The check after
        // the loop covers the last press.
        for (int press = 0; press < limit; ++press) {
            const UiItem* item = ui.findItem(label, occurrence);
            if (item != nullptr && navId() == item->id) {
                return true;
            }
            ui.pressKey(ImGuiKey_Tab);
        }
        const UiItem* item = ui.findItem(label, occurrence);
        return item != nullptr && navId() == item->id;
    }

    // Holds the modifier down while the key is pressed. The frame after the release lets Dear
    // ImGui take it in, so the next key is not read together with the modifier.
    void pressWith(ImGuiKey modifier, ImGuiKey key) {
        ImGui::GetIO().AddKeyEvent(modifier, true);
        ui.pressKey(key);
        ImGui::GetIO().AddKeyEvent(modifier, false);
        ui.frame();
    }

    // Sends characters rather than key presses, so a text field must already be in editing for
    // them to land anywhere.
    void typeKeys(const char* text) {
        ImGui::GetIO().AddInputCharactersUTF8(text);
        ui.frame();
    }
};

TEST_F(KeyboardPathGlTest, GridToAFullSizeImageAndBackWithKeysAlone) {
    // As the answer always claims page 2 of 2, the page requested is checked by its target after
    // "Next", not by the label.
    server.respond("GET", gamesPath, TestHttpsServer::success(gamesPage(2, 2, manyGames(20))));
    std::string gallery;
    for (const char* name : {"k0.png", "k1.png", "k2.png"}) {
        gallery += gallery.empty() ? R"({"url":")" : R"(,{"url":")";
        gallery += imageUrl(name);
        gallery += "\"}";
    }
    server.respond("GET", "/api/v1/public/user/alice/games/g1",
                   TestHttpsServer::success(R"({"asset": {"id": "g1", "name": "Game 1."}, "images": [)" +
                                            gallery + "]}"));
    router->push(std::make_unique<GamesListPage>(client, worker, router, images));
    ASSERT_TRUE(ui.frameUntilShown("Game 0."));

    // Search, filter and page.
    // Shift+Tab back into the search field starts the editing.
    ASSERT_TRUE(tabTo("##TypeFilter"));
    pressWith(ImGuiMod_Shift, ImGuiKey_Tab);
    ASSERT_EQ(navId(), ui.findItem("##Search")->id);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    typeKeys("space");
    ui.pressKey(ImGuiKey_Enter);
    // The count includes the first load: 2 is the search, 3 the filter and 4 the next page.
    // Waiting for the count matters because the old cards stay on screen, so "Game 0." alone would
    // not show that a new request had been made.
    ASSERT_TRUE(frameUntilRequests(2));
    ASSERT_TRUE(ui.frameUntilShown("Game 0."));
    ASSERT_TRUE(tabTo("##TypeFilter"));
    // Space opens the filter's list, the two Down presses go to "asset" and Enter takes it. The
    // request checked after "Next" carries type=asset.
    ui.pressKey(ImGuiKey_Space);
    ui.pressKey(ImGuiKey_DownArrow);
    ui.pressKey(ImGuiKey_DownArrow);
    ui.pressKey(ImGuiKey_Enter);
    ASSERT_TRUE(frameUntilRequests(3));
    ASSERT_TRUE(ui.frameUntilShown("Game 0."));
    ASSERT_TRUE(tabTo("Next"));
    ui.pressKey(ImGuiKey_Enter);
    ASSERT_TRUE(frameUntilRequests(4));
    EXPECT_EQ(targetsFor(gamesPath).back(), gamesPath + "?page=2&page_size=20&search=space&type=asset");
    ASSERT_TRUE(ui.frameUntilShown("Game 0."));

    // A card, the next one, into the game.
    ASSERT_TRUE(tabTo("##card"));
    ui.pressKey(ImGuiKey_RightArrow);
    ASSERT_EQ(navId(), ui.findItem("##card", 1)->id);
    ui.pressKey(ImGuiKey_Enter);
    ASSERT_TRUE(ui.frameUntil([&] { return ui.hasItem("Images"); })) << ui.text();
    EXPECT_EQ(router->currentPage()->getTitle(), "Game: Game 1.");

    // The tab bar: Tab reaches the selected tab, the arrow the next one.
    ASSERT_TRUE(tabTo("Overview"));
    ui.pressKey(ImGuiKey_RightArrow);
    ASSERT_EQ(navId(), ui.findItem("Images")->id);
    ui.pressKey(ImGuiKey_Space);
    ASSERT_TRUE(ui.frameUntil([&] { return ui.hasItem("##image"); })) << ui.text();

    // A picture at full size, stepped through and closed.
    // The focus goes onto "Close"; the arrows step through the pictures,
    // not the focus through the buttons, and the focus comes back to the
    // thumbnail of the picture shown last.
    ASSERT_TRUE(tabTo("##image"));
    ui.pressKey(ImGuiKey_RightArrow);
    const unsigned int thumbnail = ui.findItem("##image", 1)->id;
    ASSERT_EQ(navId(), thumbnail);
    ui.pressKey(ImGuiKey_Enter);
    // The full-size view takes the grid's place one frame after the key.
    ui.frame();
    ASSERT_TRUE(ui.shows("2 of 3")) << ui.text();
    EXPECT_EQ(navId(), ui.findItem("Close")->id);
    ui.pressKey(ImGuiKey_RightArrow);
    EXPECT_TRUE(ui.shows("3 of 3")) << ui.text();
    // Two steps back from the third picture reach the first. The view was opened on the second, so
    // the focus check after closing can tell the picture shown last from the one first opened.
    ui.pressKey(ImGuiKey_LeftArrow);
    ui.pressKey(ImGuiKey_LeftArrow);
    EXPECT_TRUE(ui.shows("1 of 3")) << ui.text();
    EXPECT_EQ(navId(), ui.findItem("Close")->id);
    ui.pressKey(ImGuiKey_Escape);
    EXPECT_FALSE(ui.shows("Full Size:"));
    EXPECT_EQ(router->currentPage()->getTitle(), "Game: Game 1.");
    // The grid has to be drawn again before its thumbnail can take the focus.
    ui.frame();
    EXPECT_EQ(navId(), ui.findItem("##image", 0)->id) << "the thumbnail of the picture shown last";

    // Back to the list as it was, with one request for its page.
    const std::size_t before = targetsFor(gamesPath).size();
    ui.pressKey(ImGuiKey_Escape);
    EXPECT_EQ(router->currentPage()->getTitle(), "Games");
    ASSERT_TRUE(drainWorker());
    ui.frame(2);
    const std::vector<std::string> targets = targetsFor(gamesPath);
    ASSERT_EQ(targets.size(), before + 1) << "exactly one request for that page";
    EXPECT_EQ(targets.back(), gamesPath + "?page=2&page_size=20&search=space&type=asset");
    EXPECT_TRUE(ui.shows("space"));
    EXPECT_TRUE(ui.shows("asset"));
    // The focus is back on the card that was opened.
    ASSERT_EQ(navId(), ui.findItem("##card", 1)->id);
    // Opening the game once more shows that the restored focus really works, not just that the id
    // matches.
    ui.pressKey(ImGuiKey_Enter);
    ASSERT_TRUE(ui.frameUntil([&] { return router->currentPage()->getTitle() != "Games"; }));
}
