// One frame of the catalogue pages in the headless UI harness, with every
// image ready as a texture: the games list with 20 cards (names in many
// scripts, drawn by ImGui's own text and shaped), and the overview's Images
// tab with eight images, beside an empty page frame as the baseline. Data comes once through a real
// HTTP worker from a loopback server; the measured frames make no request.
#include "cache/ImageCache.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "support/GlTestContext.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"
#include "support/TestImages.h"
#include "support/UiHarness.h"
#include "text/TextSystem.h"
#include "ui/GameOverviewPage.h"
#include "ui/GamesListPage.h"
#include "ui/Router.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

// A worker, a client and a cache against a server that serves the catalogue
// and 256 x 256 PNG images.
struct PagesSetup {
    PagesSetup() {
        client = std::make_shared<network::HttpClient>(server.baseUrl());
        network::HttpClient::TestOptions options;
        options.caBundle = TestHttpsServer::caBundle();
        client->setTestOptions(options);
        worker = std::make_shared<network::HttpWorker>(client);
        worker->start();
        images = std::make_shared<cache::ImageCache>(client, cacheFolder.path(), 500);
        cache::ImageLoader::TestOptions imageOptions;
        imageOptions.caBundle = TestHttpsServer::caBundle();
        images->setTestOptions(imageOptions);
        router = std::make_shared<Router>();
        ScriptedResponse png;
        png.body = encodeTestImage(TestImageFormat::Png, 256, 256);
        png.contentType = "image/png";
        server.respondByDefault(png);
    }

    ~PagesSetup() {
        router->clear();
        worker.reset();
        images.reset();
    }

    std::string imageUrl(int n) const { return server.baseUrl() + "/img/" + std::to_string(n) + ".png"; }

    // Frames until every URL the page asked for is a ready texture (the grid
    // asks only for the cards in view) and at least one is.
    bool settle(UiHarness& ui, const std::vector<std::string>& urls) {
        using State = cache::ImageCache::EntryState;
        return ui.frameUntil(
            [&] {
                bool anyReady = false;
                for (const std::string& url : urls) {
                    const State entry = images->stateOf(url);
                    if (entry != State::Ready && entry != State::Absent) {
                        return false;
                    }
                    anyReady = anyReady || entry == State::Ready;
                }
                return anyReady;
            },
            std::chrono::seconds(30));
    }

    GlTestContext gl;
    TempDir cacheFolder;
    TestHttpsServer server;
    std::shared_ptr<network::HttpClient> client;
    std::shared_ptr<network::HttpWorker> worker;
    std::shared_ptr<cache::ImageCache> images;
    std::shared_ptr<Router> router;
};

// The baseline in the same run: a harness frame that draws one empty page
// window, the floor under every page's figure.
void BM_EmptyPageFrame(benchmark::State& state) {
    UiHarness ui;
    ui.drive([](float) {
        ImGui::SetNextWindowPos(ImVec2(0.0f, 60.0f));
        ImGui::SetNextWindowSize(ImVec2(1280.0f, 740.0f));
        ImGui::Begin("Empty", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::End();
    });
    ui.frame();
    ui.setCaptureText(false);
    for (auto _ : state) {
        ui.frame();
    }
}
BENCHMARK(BM_EmptyPageFrame)->Unit(benchmark::kMicrosecond);

// Card names of every kind the shaper meets; each card has one.
const char* const cardNames[] = {
    "Starfall Odyssey",         "مخبز الزنزانة v2", "שליח הניאון 2.5",
    "क्षितिज की यात्रा",          "ผจญภัยในป่าลึก",      "Tiny Tactics 👨‍👩‍👧‍👦🇯🇵",
    "夜の森 — Forest at Night", "한밤의 도시",      "Garden of Ünïcödé a͓͑͒",
    "Северное сияние",
};

// range(0): 0 draws the cards' texts with ImGui's own text (one glyph per
// code point, left to right), 1 shapes them.
void BM_GamesListFrame(benchmark::State& state) {
    const bool shaped = state.range(0) == 1;
    state.SetLabel(shaped ? "shaped" : "imgui-text");
    PagesSetup setup;
    if (!setup.gl.ok()) {
        state.SkipWithError(setup.gl.error());
        return;
    }
    std::string games;
    std::vector<std::string> urls;
    for (int n = 0; n < 20; ++n) {
        urls.push_back(setup.imageUrl(n));
        games += std::string(n > 0 ? "," : "") + R"({"id":"g)" + std::to_string(n) +
                 R"(","owner_user_id":"u","username":"alice","name":")" + cardNames[n % 10] + " " +
                 std::to_string(n) + R"(","type":"game","description":")" + cardNames[(n + 3) % 10] + " " +
                 std::string(100, 'd') + R"(","thumbnail":")" + urls.back() + "\"}";
    }
    setup.server.respond(
        "GET", "/api/v1/public/games",
        TestHttpsServer::success(R"({"page":1,"page_size":20,"total":60,"total_pages":3,"games":[)" + games +
                                 "]}"));
    setup.router->push(
        std::make_unique<GamesListPage>(setup.client, setup.worker, setup.router, setup.images));
    // Tall enough for all four rows of cards.
    UiHarness ui(1280, 1600);
    text::TextSystem textSystem;
    if (shaped) {
        textSystem.install();
    }
    ui.driveRouter(*setup.router);
    if (!ui.frameUntilShown("Page 1 of 3") || !setup.settle(ui, urls)) {
        state.SkipWithError("the list or its thumbnails did not load");
        text::TextSystem::uninstall();
        return;
    }
    ui.setCaptureText(false);
    for (auto _ : state) {
        ui.frame();
    }
    // What the shaped frames drew from: laid-out texts and glyph images.
    state.counters["layouts"] = static_cast<double>(textSystem.cachedLayouts());
    state.counters["glyphs"] = static_cast<double>(textSystem.atlas().size());
    text::TextSystem::uninstall();
}
BENCHMARK(BM_GamesListFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OverviewImagesTabFrame(benchmark::State& state) {
    PagesSetup setup;
    if (!setup.gl.ok()) {
        state.SkipWithError(setup.gl.error());
        return;
    }
    std::string gallery;
    std::vector<std::string> urls;
    for (int n = 0; n < 8; ++n) {
        urls.push_back(setup.imageUrl(100 + n));
        gallery += std::string(n > 0 ? "," : "") + R"({"url":")" + urls.back() + "\"}";
    }
    setup.server.respond(
        "GET", "/api/v1/public/user/alice/games/space",
        TestHttpsServer::success(R"({"asset":{"id":"space","name":"Space"},"images":[)" + gallery + "]}"));
    setup.router->push(std::make_unique<GameOverviewPage>(setup.client, setup.worker, setup.router,
                                                          setup.images, "alice", "space"));
    UiHarness ui;
    ui.driveRouter(*setup.router);
    if (!ui.frameUntilShown("Space") || !ui.selectTab("Images") || !setup.settle(ui, urls)) {
        state.SkipWithError("the overview or its images did not load");
        return;
    }
    ui.setCaptureText(false);
    for (auto _ : state) {
        ui.frame();
    }
}
BENCHMARK(BM_OverviewImagesTabFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
