// The catalogue answers kept on disk, through the HTTP worker against a
// loopback server: conditional requests and 304s, the kept answer standing
// in while the service cannot be reached (and only then), and the bounds of
// the folder and of each file.
#include "cache/CatalogueCache.h"

#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "network/WorkerPaths.h"

#include "support/TempDir.h"
#include "support/TestHttpsServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

using network::AnswerOrigin;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;
using namespace std::chrono_literals;

namespace {

// A literal, while requests are built from gamesPath(): if that path changes, the scripted answers
// no longer match.
const std::string kKeptGamesPath = "/api/v1/public/games";

// The page without its envelope, which is the part a SavedAnswer stores. The name is pasted in
// unescaped, so it must not contain quotes or backslashes.
std::string keptPageOf(const std::string& name) {
    return R"({"page":1,"page_size":20,"total":1,"total_pages":1,"games":[{"id":"g1","owner_user_id":"u1",)"
           R"("username":"alice","name":")" +
           name + R"(","type":"game"}]})";
}

// Path and parameters must equal those in fetchFirstPage, or the tests look under a key the worker
// never used.
std::string firstPageKeyForTest() {
    return network::savedAnswerKey(network::gamesPath(), {{"page", "1"}, {"page_size", "20"}});
}

struct KeptOutcome {
    api::ApiEnvelope<nlohmann::json> envelope;
    AnswerOrigin origin;
};

// The first games page through a worker that keeps its answers in `kept`.
KeptOutcome fetchFirstPage(const std::shared_ptr<network::HttpClient>& client,
                           const std::shared_ptr<cache::CatalogueCache>& kept) {
    // A new worker for each call, so two fetches share nothing but the client and the store they
    // are given.
    network::HttpWorker worker(client);
    worker.setSavedAnswers(kept);
    std::promise<KeptOutcome> done;
    network::HttpRequest request;
    request.path = network::gamesPath();
    request.params = {{"page", "1"}, {"page_size", "20"}};
    request.keptCallback = [&done](const api::ApiEnvelope<nlohmann::json>& envelope,
                                   const AnswerOrigin& origin) {
        done.set_value({envelope, origin});
    };
    worker.enqueueRequest(request);
    // Blocks without a time limit until the callback has run, so the worker has to report failed
    // requests as well.
    return done.get_future().get();
}

// at() throws on a missing level, which fails the test; operator[] on a const value would be
// undefined there.
std::string nameIn(const nlohmann::json& page) {
    return page.at("games").at(0).at("name").get<std::string>();
}

// Member order matters: the client needs the server's address and the store needs the folder's
// path, so both sources are declared first. Destruction runs in reverse, which lets the store go
// before its folder.
class CatalogueCacheTest : public ::testing::Test {
protected:
    void SetUp() override { client->setTestOptions({TestHttpsServer::caBundle(), 2000ms, 2000ms}); }

    TempDir folder;
    TestHttpsServer server;
    std::shared_ptr<network::HttpClient> client = std::make_shared<network::HttpClient>(server.baseUrl());
    std::shared_ptr<cache::CatalogueCache> kept = std::make_shared<cache::CatalogueCache>(folder.path());
};

}  // namespace

TEST_F(CatalogueCacheTest, KeptAnswerMakesTheNextRequestConditionalAndA304RefreshesItsTime) {
    ScriptedResponse fresh = TestHttpsServer::success(keptPageOf("Space Game"));
    fresh.headers = {{"ETag", "\"v1\""}, {"Last-Modified", "Sun, 20 Dec 2026 10:00:00 GMT"}};
    ScriptedResponse notModified;
    notModified.status = 304;
    server.respondSequence("GET", kKeptGamesPath, {fresh, notModified});

    const KeptOutcome first = fetchFirstPage(client, kept);
    ASSERT_TRUE(first.envelope.success);
    EXPECT_EQ(first.origin.kind, AnswerOrigin::Kind::Service);
    EXPECT_FALSE(server.requests()[0].hasHeader("If-None-Match"));
    auto saved = kept->find(firstPageKeyForTest());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->validators.etag, "\"v1\"");
    EXPECT_EQ(saved->validators.lastModified, "Sun, 20 Dec 2026 10:00:00 GMT");
    // Kept long ago, as far as the next request can tell.
    saved->fetchedAt = 1'000'000'000;
    // Keeping under the same key replaces the entry. The old time lets the checks below tell a
    // refreshed entry from an untouched one.
    kept->keep(firstPageKeyForTest(), *saved);

    const KeptOutcome second = fetchFirstPage(client, kept);
    ASSERT_TRUE(second.envelope.success);
    EXPECT_EQ(second.origin.kind, AnswerOrigin::Kind::Confirmed);
    // A 304 carries no body, so this name can only come from the kept answer.
    EXPECT_EQ(nameIn(second.envelope.data), "Space Game");
    const auto request = server.requests()[1];
    EXPECT_EQ(request.header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(request.header("If-Modified-Since"), "Sun, 20 Dec 2026 10:00:00 GMT");
    EXPECT_GT(second.origin.fetchedAt, 1'000'000'000);
    // The new time must be written back to the store as well as reported to the caller.
    EXPECT_EQ(kept->find(firstPageKeyForTest())->fetchedAt, second.origin.fetchedAt);
}

// An error status is still an answer from the service, so 500 and 404 reach the caller as failures
// even though a kept page is at hand. Only a failed connection brings the kept page out, marked
// Offline.
TEST_F(CatalogueCacheTest, KeptAnswerStandsInOnlyWhileTheServiceCannotBeReached) {
    const std::int64_t keptAt = 1'700'000'000;
    struct Case {
        const char* name;
        bool keptBefore;
        bool serviceDown;  // nothing listens on the port
        int status;        // when the service answers
        AnswerOrigin::Kind origin;
        bool success;
    };
    const Case cases[] = {
        {"down, with a kept answer", true, true, 0, AnswerOrigin::Kind::Offline, true},
        {"down, nothing kept", false, true, 0, AnswerOrigin::Kind::Unreachable, false},
        {"server error", true, false, 500, AnswerOrigin::Kind::Service, false},
        {"not found", true, false, 404, AnswerOrigin::Kind::Service, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder and store, so a page kept for one row cannot answer the
        // next.
        TempDir own;
        auto store = std::make_shared<cache::CatalogueCache>(own.path());
        if (c.keptBefore) {
            store->keep(
                firstPageKeyForTest(),
                network::SavedAnswer{nlohmann::json::parse(keptPageOf("Kept Game")), keptAt, {"\"k\"", ""}});
        }
        std::shared_ptr<network::HttpClient> through = client;
        if (c.serviceDown) {
            // A port that was just free: connecting is refused.
            int freePort = 0;
            {
                TestHttpsServer gone;
                freePort = gone.port();
            }
            // The fixture's options were set on its own client, so this one needs them again.
            through = std::make_shared<network::HttpClient>("https://localhost:" + std::to_string(freePort));
            through->setTestOptions({TestHttpsServer::caBundle(), 2000ms, 2000ms});
        } else {
            ScriptedResponse failing;
            failing.status = c.status;
            failing.body = R"({"success":false,"error":{"code":5000,"message":"Broken"}})";
            server.respond("GET", kKeptGamesPath, failing);
        }
        const KeptOutcome outcome = fetchFirstPage(through, store);
        EXPECT_EQ(outcome.origin.kind, c.origin);
        EXPECT_EQ(outcome.envelope.success, c.success);
        if (c.origin == AnswerOrigin::Kind::Offline) {
            // Unlike a 304, standing in does not refresh the time: the caller sees how old the
            // page really is.
            EXPECT_EQ(outcome.origin.fetchedAt, keptAt);
            EXPECT_EQ(nameIn(outcome.envelope.data), "Kept Game");
        }
        // A failure never replaces what is kept.
        EXPECT_EQ(store->find(firstPageKeyForTest()).has_value(), c.keptBefore);
    }
}

// Three texts of 1000 bytes leave 500 for their envelopes; a fourth makes 4000 from the texts
// alone, so one entry must go. A successful find counts as use, which means the checks themselves
// shape the order and adding or moving one can change which entry is dropped next.
TEST_F(CatalogueCacheTest, TheFolderStaysWithinItsBudgetLeastRecentlyUsedFirst) {
    const auto answer = [](std::size_t bytes) {
        return network::SavedAnswer{nlohmann::json{{"text", std::string(bytes, 'x')}}, 1, {}};
    };
    // Room for three answers of 1000 bytes and their envelopes.
    auto store = std::make_shared<cache::CatalogueCache>(folder.path(), 3500);
    store->keep("a", answer(1000));
    store->keep("b", answer(1000));
    store->keep("c", answer(1000));
    ASSERT_TRUE(store->find("a"));  // used: b is the oldest now
    store->keep("d", answer(1000));
    EXPECT_TRUE(store->find("a"));
    EXPECT_FALSE(store->find("b"));
    EXPECT_TRUE(store->find("c"));
    EXPECT_TRUE(store->find("d"));
    EXPECT_LE(store->bytesKept(), 3500u);

    // The order of use outlives the run; an answer above the bound of one
    // file is not kept, and takes an older one for its key with it.
    store.reset();
    auto next = std::make_shared<cache::CatalogueCache>(folder.path(), 3500);
    // The earlier finds left the order a, c, d. Using c makes it a, d, c, so keeping e drops a.
    EXPECT_TRUE(next->find("c"));
    next->keep("e", answer(1000));
    EXPECT_FALSE(next->find("a"));
    // The text alone fills the whole bound, and its envelope pushes the file over it.
    next->keep("c", answer(cache::CatalogueCache::maxEntryBytes));
    EXPECT_FALSE(next->find("c"));
    EXPECT_LE(next->bytesKept(), 3500u);
}

TEST_F(CatalogueCacheTest, FilesThatAreNotKeptAnswersAreRemovedUnread) {
    const std::string key = firstPageKeyForTest();
    kept->keep(key, network::SavedAnswer{nlohmann::json::parse(keptPageOf("Space Game")), 5, {}});
    std::filesystem::path file;
    // The file name is read from the folder rather than computed. The loop remembers the last path
    // it sees and so relies on the single keep above having left one file.
    for (const auto& entry : std::filesystem::directory_iterator(kept->folder())) {
        file = entry.path();
    }
    ASSERT_FALSE(file.empty());
    struct Case {
        const char* name;
        std::string content;
    };
    // Each row spoils one thing and leaves the rest plausible: the second is well formed but names
    // another key, and the last is one byte over the bound.
    const Case cases[] = {
        {"cut short", R"({"key":")" + key + R"(","fetched_at":5,"etag":"","last_mod)"},
        {"another key's", R"({"key":"/other","fetched_at":5,"etag":"","last_modified":"","data":{}})"},
        {"time as text",
         R"({"key":")" + key + R"(","fetched_at":"5","etag":"","last_modified":"","data":{}})"},
        {"data a number", R"({"key":")" + key + R"(","fetched_at":5,"etag":"","last_modified":"","data":7})"},
        {"above the bound", std::string(cache::CatalogueCache::maxEntryBytes + 1, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before a store opens the folder.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        auto store = std::make_shared<cache::CatalogueCache>(folder.path());
        EXPECT_FALSE(store->find(key));
        EXPECT_FALSE(std::filesystem::exists(file));
        // The start-up read refuses it too, without waiting for anything.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        cache::CatalogueCache reader(folder.path());
        // The find above removed the file, hence the second write. preload is polled until it
        // finishes, and only then is its result examined.
        reader.preload(key);
        while (!reader.preloadFinished()) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(reader.preloaded());
    }
}

// Oversized validators are dropped while the page itself is still kept. With no ETag to send, the
// next request goes out without If-None-Match and fetches the page in full.
TEST_F(CatalogueCacheTest, ValidatorsPastTheirBoundAreNotKept) {
    ScriptedResponse fresh = TestHttpsServer::success(keptPageOf("Space Game"));
    fresh.headers = {{"ETag", "\"" + std::string(600, 'e') + "\""}, {"Last-Modified", std::string(600, 'm')}};
    server.respond("GET", kKeptGamesPath, fresh);
    ASSERT_TRUE(fetchFirstPage(client, kept).envelope.success);
    const auto saved = kept->find(firstPageKeyForTest());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->validators.etag, "");
    EXPECT_EQ(saved->validators.lastModified, "");
    fetchFirstPage(client, kept);
    EXPECT_FALSE(server.requests().back().hasHeader("If-None-Match"));
}
