// The HTTP worker against the loopback HTTPS test server: routing of worker
// paths to client operations, the JSON hand-off, parameter and callback
// errors, batching (with a clock the test controls) and shutdown.
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "support/LogCapture.h"
#include "support/TestHttpsServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using nlohmann::json;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;
using Envelope = api::ApiEnvelope<json>;
using Clock = std::chrono::steady_clock;

// A steady clock the test moves by hand; it counts how often it is read.
class CountingClock {
public:
    // The worker's thread calls this while the test's thread moves and inspects the clock, so the
    // two counters are atomic. The base is set once and then only read. Real time plays no part
    // after construction: with no advance, each reading gives the same instant.
    Clock::time_point now() {
        ++reads;
        return base + std::chrono::milliseconds(offset.load());
    }
    // Changes only what the next reading returns and wakes nobody, so a waiting worker notices the
    // move when it next reads the clock by itself.
    void advance(std::chrono::milliseconds by) { offset += by.count(); }
    // The worker reads the clock twice before it waits for its first request.
    bool waitForReads(int count) const {
        // Polls for roughly five seconds at least (5000 sleeps of 1 ms), then gives up, so a
        // worker that never reaches its wait fails the test instead of hanging it.
        for (int i = 0; i < 5000 && reads.load() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reads.load() >= count;
    }

private:
    const Clock::time_point base = Clock::now();
    std::atomic<long long> offset{0};
    std::atomic<int> reads{0};
};

// Collects callback results in the order they arrive.
class Results {
public:
    // The returned callback keeps a bare pointer to this object but its own copy of the name. It
    // must not run after the Results is gone, so a test either waits for its last callback or
    // destroys the worker first.
    network::ResponseCallback callback(std::string name) {
        return [this, name](const Envelope& envelope) {
            std::lock_guard<std::mutex> lock(mutex);
            // Stores a copy, because the envelope is passed by reference and read later on the
            // test's thread.
            arrived.emplace_back(name, envelope);
            changed.notify_all();
        };
    }
    // The condition is "at least count" and is checked before sleeping, so results that arrived
    // before the call count too. It returns false on timeout, which lets a test use a short
    // timeout to show that nothing more arrives.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return arrived.size() >= count; });
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        for (const auto& [name, envelope] : arrived) {
            result.push_back(name);
        }
        return result;
    }
    // Returns a copy made under the lock, so the caller can index it while callbacks may still be
    // adding entries.
    std::vector<std::pair<std::string, Envelope>> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Envelope>> arrived;
};

// Members are built in declaration order, and the client needs the server's address, so the server
// must stay declared before it. Workers are locals of the tests and therefore go before the client
// and the server do.
class HttpWorkerTest : public ::testing::Test {
protected:
    LogCapture log;
    TestHttpsServer server;
    std::shared_ptr<network::HttpClient> client = [this] {
        auto created = std::make_shared<network::HttpClient>(server.baseUrl());
        created->setTestOptions(
            {TestHttpsServer::caBundle(), std::chrono::seconds(5), std::chrono::seconds(5)});
        return created;
    }();

    // A worker whose clock jumps an hour at every reading: every request
    // forms a batch of its own and is processed at once.
    std::unique_ptr<network::HttpWorker> eagerWorker() {
        auto worker = std::make_unique<network::HttpWorker>(client);
        // The counter is shared because the clock function outlives this call. The increment comes
        // before the use: the first reading is base + 1 h, the second base + 2 h, so any two
        // readings lie at least an hour apart.
        auto ticks = std::make_shared<std::atomic<long long>>(0);
        const auto base = Clock::now();
        worker->setTestOptions({[ticks, base] { return base + std::chrono::hours(++*ticks); }});
        return worker;
    }
    // The worker holds a reference to the clock, so a test must declare the clock before the
    // worker for it to be destroyed after it. The worker is not started here: tests call start()
    // and wait for two readings before they enqueue anything.
    std::unique_ptr<network::HttpWorker> manualWorker(CountingClock& clock) {
        auto worker = std::make_unique<network::HttpWorker>(client);
        worker->setTestOptions({[&clock] { return clock.now(); }});
        return worker;
    }

    // Runs one request and waits for its callback.
    static Envelope run(network::HttpWorker& worker, network::HttpRequest request) {
        // std::function needs a copyable callable and std::promise can only be moved, hence the
        // shared pointer. It also keeps the promise alive if this function gives up and the
        // callback comes later.
        auto promise = std::make_shared<std::promise<Envelope>>();
        auto future = promise->get_future();
        // Replaces whatever callback the request had, which is why callers pass nullptr. A second
        // call would make set_value throw, so this helper suits requests that are answered once.
        request.callback = [promise](const Envelope& envelope) { promise->set_value(envelope); };
        worker.enqueueRequest(request);
        // The wait is bounded so that a lost callback becomes a test failure with the path in its
        // message. The caller then gets a default envelope and its own checks run on that.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no callback for " << request.path;
            return {};
        }
        return future.get();
    }

    // The braces fill path, query parameters, headers and callback, in that order. The worker path
    // says "users" where the server's path says "user": index 3 is enqueued as
    // /api/v1/public/users/u3 and must reach the server as userTarget(3), /api/v1/public/user/u3.
    static network::HttpRequest userRequest(int index) {
        return {"/api/v1/public/users/u" + std::to_string(index), {}, {}, nullptr};
    }
    static std::string userTarget(int index) { return "/api/v1/public/user/u" + std::to_string(index); }

    // Keeps the server's order of arrival, so comparing the whole vector checks order and number
    // of requests as well as the targets.
    std::vector<std::string> targets() {
        std::vector<std::string> result;
        for (const auto& request : server.requests()) {
            result.push_back(request.target);
        }
        return result;
    }
};

TEST_F(HttpWorkerTest, RoutesWorkerPathsToClientOperations) {
    struct Case {
        std::string path;
        std::map<std::string, std::string> headers;
        std::string target;  // "" when no request may reach the server
        int code = 0;        // the error expected when no request is made
    };
    const std::string games = "/api/v1/public/games";
    const std::string alice = games + "/alice/space-game";
    const std::string user = "/api/v1/public/user/alice/games/space-game";
    // The rows pin the edges of the routing. A game path without a game name, or with an empty
    // changelog id, is refused with 7003, while a game path with no known suffix falls back to the
    // games list with its defaults. Segments after "/overview" and a query after a user name are
    // ignored, and the space in "c 1" is sent as %20. An empty token header counts as a missing
    // one.
    const Case cases[] = {
        {alice + "/overview", {}, user},
        {games + "/alice/overview", {}, "", 7003},
        {alice + "/overview/changelog", {}, user},
        {alice + "/changelog", {}, user + "/changelog"},
        {games + "/alice/changelog", {}, "", 7003},
        {alice + "/changelog/c 1", {}, user + "/changelog/c%201"},
        {alice + "/changelog/", {}, "", 7003},
        {alice, {}, games + "?page=1&page_size=20"},
        {games, {}, games + "?page=1&page_size=20"},
        {"/api/v1/public/users/alice?tab=1", {}, "/api/v1/public/user/alice"},
        {"/api/v1/public/users/bob/games", {}, "/api/v1/public/user/bob"},
        {"/api/v1/public/users/", {}, "", 7003},
        {"/api/v1/private/settings", {{"QUORVEX_GAMES", "jwt"}}, "/api/v1/private/settings"},
        {"/api/v1/private/settings", {}, "", 4001},
        {"/api/v1/private/settings", {{"QUORVEX_GAMES", ""}}, "", 4001},
        {"/api/v1/private/settings/", {{"QUORVEX_GAMES", "jwt"}}, "", 7003},
        {"/somewhere/else", {}, "", 7003},
    };
    const std::map<int, std::string> messages = {{4001, "Missing or invalid JWT token"}};
    auto worker = eagerWorker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // One worker and one server serve the whole table, so earlier requests must be forgotten
        // before the zero count or the single target can be checked.
        server.clearRequests();
        const auto envelope = run(*worker, {c.path, {}, c.headers, nullptr});
        EXPECT_FALSE(envelope.success);  // nothing is scripted
        ASSERT_TRUE(envelope.error);
        if (c.target.empty()) {
            EXPECT_EQ(server.requestCount(), 0u);
            EXPECT_EQ(envelope.error->code, c.code);
        } else {
            EXPECT_EQ(targets(), std::vector<std::string>{c.target});
            EXPECT_EQ(envelope.error->code, 4002);  // the server's 404
        }
    }
    // The exact texts of the invalid-path errors.
    const std::pair<std::string, std::string> texts[] = {
        {games + "/alice/overview", "Invalid path for game overview: " + games + "/alice/overview"},
        {games + "/alice/changelog", "Invalid path for game changelog: " + games + "/alice/changelog"},
        {alice + "/changelog/", "Invalid path for changelog detail: " + alice + "/changelog/"},
        {"/api/v1/public/users/", "Invalid path for public user: /api/v1/public/users/"},
        {"/api/v1/private/settings/", "Unsupported request path: /api/v1/private/settings/"},
        {"/api/v1/private/settings", "Missing or invalid JWT token"},
    };
    // None of these requests carries a header, so the settings path ends in the token error while
    // the same path with a trailing slash is already refused as unsupported.
    for (const auto& [path, message] : texts) {
        const auto envelope = run(*worker, {path, {}, {}, nullptr});
        ASSERT_TRUE(envelope.error) << path;
        EXPECT_EQ(envelope.error->message, message);
        EXPECT_TRUE(envelope.data.is_null());
    }
    EXPECT_TRUE(
        log.contains("HttpWorker::processRequest: Processing request - Path: " + alice + "/overview"));
}

TEST_F(HttpWorkerTest, GamesListParameters) {
    const std::string games = "/api/v1/public/games";
    struct Case {
        std::map<std::string, std::string> params;
        std::string target;  // "" for a conversion error
        int code = 0;
        std::string message;
    };
    // Missing page values take the defaults 1 and 20, but given values of zero or below, and an
    // empty search, are left out of the query. The text " 7x" becomes 7 because std::stoi skips
    // leading blanks and stops at the first non-digit. "letters" has no digits and throws
    // invalid_argument (7001); 12345678901 exceeds a 32-bit int's 2147483647 and throws
    // out_of_range (7002). The "stoi" in the messages is the exception's own text.
    const Case cases[] = {
        {{}, games + "?page=1&page_size=20", 0, ""},
        {{{"search", "a b"}, {"type", "game"}, {"page", " 7x"}, {"page_size", "5"}},
         games + "?page=7&page_size=5&search=a%20b&type=game",
         0,
         ""},
        {{{"page", "0"}, {"page_size", "-5"}, {"search", ""}}, games, 0, ""},
        {{{"page", "letters"}}, "", 7001, "Invalid parameter format: stoi"},
        {{{"page_size", "12345678901"}}, "", 7002, "Parameter value out of range: stoi"},
    };
    auto worker = eagerWorker();
    for (const auto& c : cases) {
        server.clearRequests();
        const auto envelope = run(*worker, {games, c.params, {}, nullptr});
        // An empty target marks a conversion error: it must be reported through the callback
        // before anything is sent, hence the request count of zero.
        if (c.target.empty()) {
            ASSERT_TRUE(envelope.error);
            EXPECT_EQ(envelope.error->code, c.code);
            EXPECT_EQ(envelope.error->message, c.message);
            EXPECT_EQ(server.requestCount(), 0u);
        } else {
            EXPECT_EQ(targets(), std::vector<std::string>{c.target});
        }
    }
    EXPECT_TRUE(
        log.contains(SDL_LOG_PRIORITY_ERROR,
                     "HttpWorker::processRequest: Invalid parameter format - stoi (Path: " + games + ")"));
    EXPECT_TRUE(log.contains(
        SDL_LOG_PRIORITY_ERROR,
        "HttpWorker::processRequest: Parameter value out of range - stoi (Path: " + games + ")"));
    // The parameters are logged even for a request whose conversion then fails, so the log shows
    // the value that was refused.
    EXPECT_TRUE(log.contains("HttpWorker::processRequest: Query params: page=letters"));
}

TEST_F(HttpWorkerTest, CallbacksReceiveTheWrittenRecord) {
    // The request arrives with ?page=1&page_size=20 added, yet this answer is registered and found
    // under the bare path.
    server.respond("GET", "/api/v1/public/games",
                   TestHttpsServer::success(R"({"page": 1, "page_size": 20, "total": 1, "total_pages": 1,
                       "games": [{"vanity_name": "sg", "user_id": "u1", "name": "Space", "asset_type": "game"}]})"));
    server.respond(
        "GET", "/api/v1/private/settings",
        TestHttpsServer::success(
            R"({"uid": "u", "email": "e", "setup_completed": true, "suggested_timezone": "UTC"})"));
    server.respond("GET", "/api/v1/public/user/alice/games/sg/changelog",
                   TestHttpsServer::success(R"([{"uid": "c1", "title": "One", "build_id": 3}])"));
    server.respond("GET", "/api/v1/public/user/alice/games/sg",
                   TestHttpsServer::success(R"({"asset": {"id": "sg", "name": "S"}})"));
    server.respond(
        "GET", "/api/v1/public/user/alice/games/sg/changelog/c1",
        TestHttpsServer::success(R"({"changelog": {"uid": "c1", "title": "One"}, "files": [{"url": "f"}]})"));
    ScriptedResponse missing;
    missing.status = 404;
    missing.body = R"({"success": false, "error": {"code": 4040, "message": "No user"}})";
    server.respond("GET", "/api/v1/public/user/alice", missing);
    auto worker = eagerWorker();

    const auto games = run(*worker, {"/api/v1/public/games", {}, {}, nullptr});
    ASSERT_TRUE(games.success);
    EXPECT_FALSE(games.error);
    // The callback sees the worker's field names, not the server's: vanity_name becomes id,
    // user_id becomes owner_user_id and asset_type becomes type. Fields the server left out still
    // appear, username as an empty string and the description and cover image as null.
    EXPECT_EQ(games.data.at("games").at(0),
              json::parse(R"({"id": "sg", "owner_user_id": "u1", "username": "", "name": "Space",
                              "description": null, "type": "game", "cover_image_url": null})"));

    const auto settings = run(*worker, {"/api/v1/private/settings", {}, {{"QUORVEX_GAMES", "jwt"}}, nullptr});
    ASSERT_TRUE(settings.success);
    // The server sent this field, but the record handed on does not carry it.
    EXPECT_FALSE(settings.data.contains("suggested_timezone"));

    const auto changelog = run(*worker, {"/api/v1/public/games/alice/sg/changelog", {}, {}, nullptr});
    ASSERT_TRUE(changelog.success);
    // The numeric build_id 3 is handed on as the string "3", and absent fields are written as null
    // instead of being omitted.
    EXPECT_EQ(changelog.data,
              json::parse(R"([{"uid": "c1", "title": "One", "description": null, "demo_url": null,
                                               "build_id": "3", "created_at": null}])"));

    const auto overview = run(*worker, {"/api/v1/public/games/alice/sg/overview", {}, {}, nullptr});
    ASSERT_TRUE(overview.success);
    // The server's answer names no build, and the record then holds a default build with id 0, not
    // null or a missing key.
    EXPECT_EQ(overview.data.at("newest_build"),
              json::parse(R"({"id": 0, "version": "", "created_at": null})"));

    const auto detail = run(*worker, {"/api/v1/public/games/alice/sg/changelog/c1", {}, {}, nullptr});
    ASSERT_TRUE(detail.success);
    // The detail record is renamed as well: the server's "changelog" object arrives as "header"
    // and its "files" as "build_files".
    EXPECT_EQ(detail.data.at("header").at("uid"), "c1");
    EXPECT_EQ(detail.data.at("build_files").size(), 1u);

    const auto user = run(*worker, {"/api/v1/public/users/alice", {}, {}, nullptr});
    EXPECT_FALSE(user.success);
    ASSERT_TRUE(user.error);
    // The code and message inside the error body reach the callback, so this 404 gives 4040 where
    // an unscripted target in the routing test gives 4002.
    EXPECT_EQ(user.error->code, 4040);
    EXPECT_EQ(user.error->message, "No user");
    EXPECT_TRUE(user.data.is_null());
}

TEST_F(HttpWorkerTest, ThrowingCallbackIsCalledAgainWithTheError) {
    struct Case {
        std::function<void()> thrower;
        int code;
        std::string message;
        std::string logged;  // "" when nothing is logged
    };
    // The four runtime_error rows differ only in their text, so the text picks between network,
    // HTTP client and plain runtime error. invalid_argument derives from logic_error, and a JSON
    // parse error from the general JSON exception, yet each gets its own message: the narrower
    // type has to be recognised before the wider one.
    const Case cases[] = {
        {[] { throw std::runtime_error("Connection reset"); }, 6003, "Network error: Connection reset", ""},
        {[] { throw std::runtime_error("read timeout"); }, 6003, "Network error: read timeout", ""},
        {[] { throw std::runtime_error("bad HTTP state"); }, 7004, "HTTP client error: bad HTTP state", ""},
        {[] { throw std::runtime_error("odd"); }, 7004, "Runtime error: odd", ""},
        {[] { throw std::invalid_argument("arg"); }, 7001, "Invalid argument: arg", ""},
        {[] { [[maybe_unused]] const json parsed = json::parse("{"); }, 7001, "JSON parsing error: ", ""},
        {[] { json(1).get<std::string>(); }, 7001, "JSON exception: ", ""},
        {[] { throw std::logic_error("logic"); }, 7000, "Exception in worker: logic",
         "HttpWorker::processRequest: Exception in worker - logic (Path: /api/v1/private/settings)"},
        {[] { throw 42; }, 7005, "Unknown exception in worker",
         "HttpWorker::processRequest: Unknown exception in worker (Path: /api/v1/private/settings)"},
    };
    auto worker = eagerWorker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Needs no lock: both calls come before set_value, and the test reads the vector only
        // after the future is ready. Shared ownership keeps it valid for a callback that comes
        // after a failed wait.
        auto calls = std::make_shared<std::vector<Envelope>>();
        auto promise = std::make_shared<std::promise<void>>();
        // Without a token this request fails with 4001 before any network use, so the first call
        // of the callback is predictable and the server needs no script.
        network::HttpRequest request{"/api/v1/private/settings", {}, {}, nullptr};
        request.callback = [calls, promise, thrower = c.thrower](const Envelope& envelope) {
            calls->push_back(envelope);
            // Only the first call throws. The second one, which brings the error made from that
            // exception, returns normally and is the one that releases the waiting test.
            if (calls->size() == 1) {
                thrower();
            }
            promise->set_value();
        };
        worker->enqueueRequest(request);
        ASSERT_EQ(promise->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_EQ(calls->size(), 2u);
        EXPECT_EQ(calls->at(0).error->code, 4001);
        ASSERT_TRUE(calls->at(1).error);
        EXPECT_FALSE(calls->at(1).success);
        EXPECT_EQ(calls->at(1).error->code, c.code);
        // Compares the beginning only, because the JSON rows end in text that the JSON library
        // writes.
        EXPECT_EQ(calls->at(1).error->message.rfind(c.message, 0), 0u) << calls->at(1).error->message;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_ERROR, c.logged));
        }
    }

    // A callback that always throws does not stop the worker.
    worker->enqueueRequest({"/api/v1/private/settings", {}, {}, [](const Envelope&) { throw 1; }});
    // This request is queued behind the throwing one, so its answer shows that an exception from
    // the repeated call was contained too.
    EXPECT_EQ(run(*worker, {"/api/v1/private/settings", {}, {}, nullptr}).error->code, 4001);
}

TEST_F(HttpWorkerTest, RequestWithoutCallbackIsStillSent) {
    auto worker = eagerWorker();
    worker->enqueueRequest({"/api/v1/public/users/alice", {}, {}, nullptr});
    // With no callback to wait for, the server's record of the request is the only evidence; the
    // helper run() would have installed a callback.
    EXPECT_TRUE(server.waitForRequests(1));
}

TEST_F(HttpWorkerTest, IdleWorkerProcessesARequestAtOnce) {
    for (const bool longWait : {false, true}) {
        SCOPED_TRACE(longWait ? "long after the wait began" : "as soon as the wait began");
        CountingClock clock;
        auto worker = manualWorker(clock);
        worker->start();
        ASSERT_TRUE(clock.waitForReads(2));  // waiting for its first request
        // The clock stands still unless moved: were the first request held
        // for company, nothing would ever end its window.
        if (longWait) {
            // Makes the idle period look like an hour before the request exists. Together with the
            // other pass this shows that the prompt start does not depend on how long the worker
            // had been waiting.
            clock.advance(std::chrono::hours(1));
        }
        Results results;
        worker->enqueueRequest({"/api/v1/public/users/alice", {}, {}, results.callback("a")});
        EXPECT_TRUE(results.waitFor(1));
    }
}

TEST_F(HttpWorkerTest, BatchesHoldAtMostTenInQueueOrder) {
    CountingClock clock;
    auto worker = manualWorker(clock);
    worker->start();
    ASSERT_TRUE(clock.waitForReads(2));
    // The idle worker sends the first at once; the clock stands still, so
    // only the size limit can end the next batch.
    Results results;
    // Request 0 goes out alone, 1 to 10 fill a batch of ten, and 11 is left over: 1 + 10 gives the
    // eleven results awaited below. While the clock stands still the twelfth cannot arrive, so the
    // exact comparisons do not race with it.
    for (int i = 0; i < 12; ++i) {
        auto request = userRequest(i);
        request.callback = results.callback(std::to_string(i));
        worker->enqueueRequest(request);
    }
    ASSERT_TRUE(results.waitFor(11));
    std::vector<std::string> expectedTargets;
    std::vector<std::string> expectedNames;
    for (int i = 0; i < 11; ++i) {
        expectedTargets.push_back(userTarget(i));
        expectedNames.push_back(std::to_string(i));
    }
    EXPECT_EQ(targets(), expectedTargets);
    EXPECT_EQ(results.names(), expectedNames);
    // The last one waits in the next batch until its window closes.
    EXPECT_FALSE(results.waitFor(12, std::chrono::milliseconds(100)));
    // A move of 50 ms is enough to close the window. The clock then stands still again, so a
    // window opened after this move would not close by itself; the short wait above gives the
    // worker time to take up request 11 first.
    clock.advance(std::chrono::milliseconds(50));
    ASSERT_TRUE(results.waitFor(12));
    expectedNames.push_back("11");
    EXPECT_EQ(results.names(), expectedNames);
}

TEST_F(HttpWorkerTest, StopMarkerEndsABatchAndACollectedBatchIsDroppedOnDestruction) {
    CountingClock clock;
    auto worker = manualWorker(clock);
    Results results;
    worker->start();
    ASSERT_TRUE(clock.waitForReads(2));
    // The idle worker sends request 0 alone, so it is request 1 that would stay in an open batch
    // if the marker did not end it.
    for (int i = 0; i < 2; ++i) {
        auto request = userRequest(i);
        request.callback = results.callback(std::to_string(i));
        worker->enqueueRequest(request);
    }
    // A default request has an empty path and no callback. It only separates batches: the final
    // checks show neither a result nor a server request for it.
    worker->enqueueRequest(network::HttpRequest{});  // stop marker
    auto late = userRequest(2);
    late.callback = results.callback("late");
    worker->enqueueRequest(late);
    // The marker ended the first batch although the window never closed.
    ASSERT_TRUE(results.waitFor(2));
    EXPECT_EQ(results.names(), (std::vector<std::string>{"0", "1"}));
    // "late" sits in a batch that is still being collected: destroying the
    // worker drops it.
    worker.reset();
    // The same comparison as before the reset: a destructor that finished the collected batch
    // would add "late" here and a third target below.
    EXPECT_EQ(results.names(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(targets(), (std::vector<std::string>{userTarget(0), userTarget(1)}));
}

TEST_F(HttpWorkerTest, DestructionCancelsTheBatchInProgressAndDropsTheQueue) {
    ScriptedResponse held =
        TestHttpsServer::success(R"({"id": "u0", "username": "u0", "display_name": "U", "avatar": "a"})");
    // Keeps the answer to u0 back, which pins the worker inside the batch's first request. The
    // test never releases it, so only cancellation can let the destructor return.
    held.hold = true;
    server.respond("GET", userTarget(0), held);

    CountingClock clock;
    auto worker = manualWorker(clock);
    Results results;
    worker->start();
    ASSERT_TRUE(clock.waitForReads(2));
    auto first = userRequest(99);  // the idle worker's first, sent alone
    first.callback = results.callback("first");
    worker->enqueueRequest(first);
    for (int i = 0; i < 10; ++i) {  // one full batch, processed at once
        auto request = userRequest(i);
        request.callback = results.callback("batch" + std::to_string(i));
        worker->enqueueRequest(request);
    }
    // Must come before the next requests and the reset. It proves the batch is being processed; a
    // batch still being collected would be dropped without callbacks, as the previous test shows,
    // and the count below would differ.
    ASSERT_TRUE(server.waitForHeld(1));
    for (int i = 10; i < 13; ++i) {  // waiting in the queue
        auto request = userRequest(i);
        request.callback = results.callback("queued" + std::to_string(i));
        worker->enqueueRequest(request);
    }
    // Returns without the held answer: the request in flight is cancelled and
    // the rest of the batch fails without going to the network.
    worker.reset();

    const auto all = results.all();
    // Eleven is the lone first request plus the batch of ten. The three queued requests get no
    // callback at all, unlike the cancelled ones. The size is asserted first because the loop
    // indexes up to element 10.
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all[0].first, "first");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(all[i + 1].first, "batch" + std::to_string(i));
        ASSERT_TRUE(all[i + 1].second.error);
        // Index 0 was in flight and the other nine had not been sent, but their callbacks get the
        // same message.
        EXPECT_EQ(all[i + 1].second.error->message, "Request cancelled");
    }
    // The two requests are u99, which was answered, and u0, which was held; u1 to u12 never
    // reached the server.
    EXPECT_EQ(server.requestCount(), 2u);
}

// Neither start() nor test options are used, so this also runs the worker on its default clock.
// The missing token gives an answer without the network.
TEST_F(HttpWorkerTest, EnqueueStartsTheWorker) {
    network::HttpWorker worker(client);
    const auto envelope = run(worker, {"/api/v1/private/settings", {}, {}, nullptr});
    ASSERT_TRUE(envelope.error);
    EXPECT_EQ(envelope.error->code, 4001);
}

}  // namespace
