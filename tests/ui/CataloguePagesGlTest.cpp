// The catalogue pages with a real image cache (which needs an OpenGL
// context): a card opens the game's overview and "<- Back" reloads the list
// from page 1; the overview asks the cache for the primary image it chose and
// shows a gallery image at full size.
#include "PageTestSupport.h"

#include "cache/ImageCache.h"
#include "support/GlTestContext.h"
#include "support/TempDir.h"
#include "ui/GameOverviewPage.h"
#include "ui/GamesListPage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::TestHttpsServer;
using State = cache::ImageCache::EntryState;

class CataloguePagesGlTest : public PageTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        images = std::make_shared<cache::ImageCache>(client, cacheFolder.path(), 500);
    }

    void TearDown() override {
        router->clear();
        images.reset();  // while the context exists
    }

    std::string imageUrl(const std::string& name) const { return server.baseUrl() + "/img/" + name; }

    GlTestContext gl;
    TempDir cacheFolder;
    std::shared_ptr<cache::ImageCache> images;
};

TEST_F(CataloguePagesGlTest, CardOpensTheOverviewAndBackReloadsTheFirstPage) {
    const std::string list = R"({"page":1,"page_size":20,"total":40,"total_pages":2,"games":[
        {"id":"g1","owner_user_id":"owner-1","name":"Ownerless","thumbnail":")" +
                             imageUrl("t1.png") + R"("}]})";
    server.respond("GET", "/api/v1/public/games", TestHttpsServer::success(list));
    server.respond("GET", "/api/v1/public/user/owner-1/games/g1",
                   TestHttpsServer::success(R"({"asset": {"id": "g1", "name": "Ownerless"}})"));
    router->push(std::make_unique<GamesListPage>(client, worker, router, images));
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    EXPECT_NE(images->stateOf(imageUrl("t1.png")), State::Absent) << "the thumbnail is asked for";
    ASSERT_TRUE(ui.type("##Search", "own", true));
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    ASSERT_TRUE(ui.click("Next"));
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));

    ASSERT_TRUE(ui.clickWindow("Card##0"));
    ASSERT_NE(router->currentPage(), nullptr);
    ASSERT_TRUE(ui.frameUntilShown("Latest Build:")) << ui.text();
    EXPECT_EQ(router->currentPage()->getTitle(), "Game: Ownerless");

    server.clearRequests();
    ASSERT_TRUE(ui.click("<- Back"));
    EXPECT_EQ(router->currentPage()->getTitle(), "Games");
    ASSERT_TRUE(ui.frameUntilShown("Page 1 of 2"));
    EXPECT_EQ(targetsFor("/api/v1/public/games"),
              std::vector<std::string>{"/api/v1/public/games?page=1&page_size=20"})
        << "search, filter and page are reset";
}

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

    ui.setDisplaySize(1280, 1600);  // room for the 600-pixel view and its "Close"
    router->push(std::make_unique<GameOverviewPage>(client, worker, router, images, "alice", "b"));
    ASSERT_TRUE(ui.frameUntilShown("Primary Image:")) << ui.text();
    EXPECT_NE(images->stateOf(imageUrl("only-cover.png")), State::Absent);
    EXPECT_EQ(images->stateOf(imageUrl("thumb.png")), State::Absent);

    router->clear();
    router->push(std::make_unique<GameOverviewPage>(client, worker, router, images, "alice", "a"));
    ASSERT_TRUE(ui.frameUntilShown("Primary Image:")) << ui.text();
    EXPECT_NE(images->stateOf(imageUrl("g0.png")), State::Absent);
    EXPECT_EQ(images->stateOf(imageUrl("cover.png")), State::Absent);

    ASSERT_TRUE(ui.click("Images"));
    ui.frame();
    for (int n = 0; n < 8; ++n) {
        EXPECT_TRUE(ui.hasItem("ImageButton##" + std::to_string(n))) << n;
    }
    EXPECT_FALSE(ui.shows("Full Size:"));
    ASSERT_TRUE(ui.click("ImageButton##3"));
    EXPECT_TRUE(ui.shows("Full Size:"));
    ASSERT_TRUE(ui.click("ImageButton##5"));
    EXPECT_EQ(ui.count("Full Size:"), 1);
    ASSERT_TRUE(ui.click("Close"));
    ui.frame();  // the click lands after this frame's view was drawn
    EXPECT_FALSE(ui.shows("Full Size:"));
}

}  // namespace
