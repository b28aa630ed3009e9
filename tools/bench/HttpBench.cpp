// The cost of the API path a page sees: reading a 20-entry games page
// envelope, writing the record back to JSON (the worker's hand-off) and
// reading it again (the page); and the latency the worker adds to one request
// on an idle worker, against the loopback HTTPS test server. Log lines are
// formatted as in the program but discarded.
#include "api/ApiEnvelope.h"
#include "api/GamesPage.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "support/TestHttpsServer.h"

#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

namespace {

using nlohmann::json;
using testsupport::TestHttpsServer;

std::string gamesPageEnvelope() {
    json games = json::array();
    for (int i = 0; i < 20; ++i) {
        games.push_back(
            {{"vanity_name", "game-" + std::to_string(i)},
             {"id", "id-" + std::to_string(i)},
             {"user_id", "user-" + std::to_string(i % 5)},
             {"username", "creator" + std::to_string(i % 5)},
             {"name", "A Game Called Number " + std::to_string(i)},
             {"description", std::string(160, 'd')},
             {"asset_type", i % 3 == 0 ? "asset" : "game"},
             {"cover_image_url", "https://cdn.example/images/cover-" + std::to_string(i) + ".png"}});
    }
    return json{
        {"success", true},
        {"data", {{"page", 1}, {"page_size", 20}, {"total", 135}, {"total_pages", 7}, {"games", games}}}}
        .dump();
}

void discardLog(void*, int, SDL_LogPriority, const char*) {}

void BM_ReadGamesPageEnvelope(benchmark::State& state) {
    const std::string body = gamesPageEnvelope();
    for (auto _ : state) {
        auto envelope = json::parse(body).get<api::ApiEnvelope<api::GamesPage>>();
        benchmark::DoNotOptimize(envelope);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadGamesPageEnvelope);

void BM_GamesPageToJsonAndBack(benchmark::State& state) {
    const auto envelope = json::parse(gamesPageEnvelope()).get<api::ApiEnvelope<api::GamesPage>>();
    for (auto _ : state) {
        const json written = envelope.data;         // the worker's hand-off
        auto page = written.get<api::GamesPage>();  // the page's reading
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_GamesPageToJsonAndBack);

void BM_GamesPageWholePath(benchmark::State& state) {
    const std::string body = gamesPageEnvelope();
    for (auto _ : state) {
        const auto envelope = json::parse(body).get<api::ApiEnvelope<api::GamesPage>>();
        const json written = envelope.data;
        auto page = written.get<api::GamesPage>();
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_GamesPageWholePath);

struct LoopbackApi {
    LoopbackApi() {
        SDL_SetLogOutputFunction(discardLog, nullptr);
        server.respond(
            "GET", "/api/v1/public/user/alice",
            TestHttpsServer::success(
                R"({"id": "1", "username": "alice", "display_name": "Alice", "avatar": "a.png"})"));
        client->setTestOptions(
            {TestHttpsServer::caBundle(), std::chrono::seconds(5), std::chrono::seconds(5)});
    }
    TestHttpsServer server;
    std::shared_ptr<network::HttpClient> client = std::make_shared<network::HttpClient>(server.baseUrl());
};

// The same request made directly on the calling thread: the baseline, after
// the same pause as the idle worker case (idle:1) or back to back (idle:0).
void BM_ClientDirect(benchmark::State& state) {
    const bool idle = state.range(0) != 0;
    LoopbackApi api;
    for (auto _ : state) {
        if (idle) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            state.ResumeTiming();
        }
        auto envelope = api.client->getPublicUser("alice");
        if (!envelope.success) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(envelope);
    }
}
BENCHMARK(BM_ClientDirect)->Arg(1)->Arg(0)->ArgName("idle")->Unit(benchmark::kMillisecond)->UseRealTime();

// Through the worker. Idle: the worker has waited longer than its batch
// window before the request comes, so the request is processed at once.
// Busy: the request follows the previous one's callback at once and is held
// for the rest of the window.
void BM_WorkerRequest(benchmark::State& state) {
    const bool idle = state.range(0) != 0;
    LoopbackApi api;
    network::HttpWorker worker(api.client);
    worker.start();
    for (auto _ : state) {
        if (idle) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            state.ResumeTiming();
        }
        std::promise<bool> done;
        auto future = done.get_future();
        worker.enqueueRequest(
            {"/api/v1/public/users/alice", {}, {}, [&done](const api::ApiEnvelope<json>& envelope) {
                 done.set_value(envelope.success);
             }});
        if (!future.get()) {
            state.SkipWithError("request failed");
            break;
        }
    }
}
BENCHMARK(BM_WorkerRequest)->Arg(1)->Arg(0)->ArgName("idle")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
