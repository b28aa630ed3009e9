// The library page against a loopback server: shown, it asks the service
// for each installed game's newest build, once per showing and never twice
// while an answer is on its way, and offers the update the answer brings
// without the game's page having been opened.
#include "PageTestSupport.h"

#include "library/Library.h"
#include "library/LibraryStateFile.h"
#include "support/TempDir.h"
#include "ui/LibraryPage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using testsupport::TestHttpsServer;

const std::string starfallPath = "/api/v1/public/user/aurora/games/starfall";
const std::string lanternPath = "/api/v1/public/user/aurora/games/lantern";

std::string overview(const std::string& name, const std::string& buildId, const std::string& version) {
    return R"({"asset": {"uid": ")" + name + R"(", "name": ")" + name + R"("},
  "builds": [{"build_id": ")" +
           buildId + R"(", "version": ")" + version + R"(", "os": "linux"}],
  "files": [{"url": "https://cdn.invalid/)" +
           name + "-" + version + R"(.tar.gz",
             "filename": ")" +
           name + "-" + version + R"(.tar.gz"}]})";
}

library::LibraryItem installed(const std::filesystem::path& data, const std::string& game,
                               const std::string& buildId) {
    const std::filesystem::path build = data / "games/aurora" / game / buildId;
    std::filesystem::create_directories(build);
    std::ofstream(build / "run.sh") << "#!/bin/sh\n";
    library::LibraryItem item;
    item.owner = "aurora";
    item.game = game;
    item.buildId = buildId;
    item.name = game;
    item.version = "1.0";
    item.program = "run.sh";
    return item;
}

// A page with nothing of its own, to cover the library page and uncover it.
class CoverPage : public IPage {
public:
    void update(float) override {}
    void render() override {}
    std::string getTitle() override { return "Cover"; }
};

using LibraryPageTest = PageTest;

TEST_F(LibraryPageTest, AsksForEachInstalledGamesNewestBuildAndOffersTheUpdate) {
    const TempDir data;
    ASSERT_TRUE(
        library::LibraryStateFile(data.path())
            .save({installed(data.path(), "starfall", "b101"), installed(data.path(), "lantern", "l7")}));
    library::Library::Settings settings;
    settings.dataFolder = data.path();
    auto library = std::make_shared<library::Library>(settings, nullptr);
    server.respond("GET", starfallPath, TestHttpsServer::success(overview("starfall", "b102", "1.1 ß")));
    server.respond("GET", lanternPath, held(TestHttpsServer::success(overview("lantern", "l7", "1.0"))));

    router->push(std::make_unique<LibraryPage>(library, router, nullptr, worker));
    ui.frame();
    // The worker asks in turn: one answer waits at the server, the other
    // request behind it. The frames go on meanwhile; shown again, the page
    // asks nothing more.
    ASSERT_TRUE(server.waitForHeld(1));
    router->push(std::make_unique<CoverPage>());
    ui.frame();
    router->pop();
    ui.frame(3);
    EXPECT_TRUE(ui.shows("starfall")) << ui.text();
    EXPECT_FALSE(ui.shows("Update to")) << ui.text();
    server.release();
    ASSERT_TRUE(ui.frameUntilShown("Update to 1.1 ß")) << ui.text();
    EXPECT_EQ(ui.count("Update to"), 1) << "lantern's installed build is its newest\n" << ui.text();
    ui.frame(5);
    ASSERT_TRUE(drainWorker());
    EXPECT_EQ(targetsFor(starfallPath).size(), 1u) << "no repeat within a showing";
    EXPECT_EQ(targetsFor(lanternPath).size(), 1u);
    // Kept for the next run, as the game's page keeps what it shows.
    ASSERT_NE(library->find("aurora", "starfall"), nullptr);
    EXPECT_EQ(library->find("aurora", "starfall")->latest.buildId, "b102");

    // The next showing asks again, once each; an answer saying there is no
    // newer build any more takes the offer away.
    server.respond("GET", starfallPath, TestHttpsServer::success(overview("starfall", "b101", "1.0")));
    server.respond("GET", lanternPath, TestHttpsServer::success(overview("lantern", "l7", "1.0")));
    router->push(std::make_unique<CoverPage>());
    ui.frame();
    router->pop();
    ASSERT_TRUE(frameUntilRequests(4)) << server.requestCount();
    ASSERT_TRUE(drainWorker());
    ui.frame(2);
    EXPECT_FALSE(ui.shows("Update to")) << ui.text();
    EXPECT_EQ(targetsFor(starfallPath).size(), 2u);
    EXPECT_EQ(targetsFor(lanternPath).size(), 2u);
    library.reset();  // its last save before the folder goes
}

}  // namespace
