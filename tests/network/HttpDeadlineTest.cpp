// The HTTP client and worker against servers that stall or drip, each in a
// process of its own: every request ends by its overall deadline, requests
// from different threads do not wait for each other, and a cancelled scope
// (the worker's, when it stops) ends requests in any phase at once.
#include "network/CancellationScope.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "platform/Platform.h"
#include "support/HostileServerProcess.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using nlohmann::json;
using testsupport::HostileServerProcess;
using Envelope = api::ApiEnvelope<json>;

const std::map<std::string, std::string> noParams;

// Far shorter than the program's 30 s; the per-read timeout stays above it,
// so only the deadline can end the requests below.
constexpr std::chrono::milliseconds testDeadline{800};
constexpr std::chrono::seconds readTimeout{20};

const std::string okBody = HostileServerProcess::encode(R"({"success":true,"data":1})");

class HttpDeadlineTest : public ::testing::Test {
protected:
    // As the program does at start-up: a cancelled connection's last write
    // must not end the test process.
    void SetUp() override { ignoreBrokenPipeSignal(); }

    void start(const std::vector<testsupport::HostileRoute>& routes, const std::string& fallback = "") {
        ASSERT_TRUE(server.start(routes, fallback)) << server.lastError();
    }
    std::shared_ptr<network::HttpClient> clientWith(std::chrono::milliseconds deadline) {
        auto client = std::make_shared<network::HttpClient>(server.baseUrl());
        client->setTestOptions({server.caFile(), std::chrono::seconds(20), readTimeout, deadline});
        return client;
    }

    LogCapture log;
    HostileServerProcess server;
};

TEST_F(HttpDeadlineTest, SlowOrStalledAnswerEndsAtTheDeadline) {
    struct Case {
        const char* name;
        std::string behaviour;
        bool post;
    };
    const Case cases[] = {
        {"whole answer dripped", "drip,interval_ms=100,text=" + okBody, false},
        {"body dripped after the headers", "drip,interval_ms=100,from=body,text=" + okBody, false},
        {"headers, then nothing", "stall,at=headers,text=" + okBody, false},
        {"part of the body, then nothing", "stall,at=body,sent=5,text=" + okBody, false},
        {"no answer at all", "stall,at=request", false},
        {"POST answer dripped", "drip,interval_ms=100,text=" + okBody, true},
        {"POST without an answer", "stall,at=request", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({{"/slow", c.behaviour}});
        auto client = clientWith(testDeadline);
        const Envelope envelope = c.post ? client->postJson<json>("/slow", "{}", noParams)
                                         : client->makeRequest<json>("GET", "/slow", noParams, noParams);
        EXPECT_FALSE(envelope.success);
        ASSERT_TRUE(envelope.error);
        EXPECT_EQ(envelope.error->code, 6000);
        EXPECT_EQ(envelope.error->message, "Request timeout");
        // The server sees the connection go.
        EXPECT_TRUE(server.waitForLines("PEER-CLOSED /slow", 1)) << server.log();
    }
    EXPECT_TRUE(log.mentions("HttpClient::makeRequest: Request failed - Request timeout (URL: "));
}

TEST_F(HttpDeadlineTest, SlowAnswerWithinTheDeadlineArrives) {
    // Each read waits far less than the read timeout and the whole answer
    // takes less than the deadline.
    start({{"/slow", "drip,interval_ms=40,chunk=8,from=body,text=" + okBody}});
    auto client = clientWith(std::chrono::seconds(20));
    const Envelope envelope = client->makeRequest<json>("GET", "/slow", noParams, noParams);
    ASSERT_TRUE(envelope.success) << (envelope.error ? envelope.error->message : "");
    EXPECT_EQ(envelope.data, 1);
}

TEST_F(HttpDeadlineTest, StalledRequestHoldsUpOnlyItsOwnCaller) {
    start({{"/stalled", "stall,at=request"}, {"/quick", "body,text=" + okBody}});
    auto client = clientWith(std::chrono::seconds(20));
    network::CancellationScope scope;
    std::promise<Envelope> stalled;
    std::thread caller([&] {
        const network::CancellationScope::Binding binding(scope);
        stalled.set_value(client->makeRequest<json>("GET", "/stalled", noParams, noParams));
    });
    ASSERT_TRUE(server.waitForLines("REQUEST GET /stalled", 1));
    auto stalledResult = stalled.get_future();

    // Both a GET and a POST from this thread go through while the other
    // request is still waiting.
    EXPECT_TRUE(client->makeRequest<json>("GET", "/quick", noParams, noParams).success);
    EXPECT_TRUE(client->postJson<json>("/quick", "{}", noParams).success);
    EXPECT_EQ(stalledResult.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    scope.cancel();
    caller.join();
    const Envelope cancelled = stalledResult.get();
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->message, "Request cancelled");
}

TEST_F(HttpDeadlineTest, CancelledScopeEndsRequestsInEveryPhase) {
    struct Case {
        const char* name;
        std::string route;     // behaviour of /api/v1/public/users/* ("" for the default)
        std::string fallback;  // the default behaviour
        std::string seen;      // the server line that shows the request under way
    };
    const Case cases[] = {
        {"TLS handshake never answered", "", "stall,at=handshake", "ACCEPTED"},
        {"request sent, no answer", "stall,at=request", "", "REQUEST "},
        {"headers, body never comes", "stall,at=headers,bytes=100", "", "REQUEST "},
        {"answer dripping", "drip,interval_ms=200,bytes=1000", "", "REQUEST "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<testsupport::HostileRoute> routes;
        if (!c.route.empty()) {
            routes.push_back({"/api/v1/public/user/*", c.route});
        }
        start(routes, c.fallback);
        // The program's own deadline: only the cancellation can end these.
        auto client = clientWith(network::HttpClient::requestDeadline);
        auto worker = std::make_unique<network::HttpWorker>(client);
        std::promise<Envelope> result;
        worker->enqueueRequest({"/api/v1/public/users/alice", {}, {}, [&result](const Envelope& envelope) {
                                    result.set_value(envelope);
                                }});
        ASSERT_TRUE(server.waitForLines(c.seen, 1));
        worker.reset();  // joins the thread: returns once the request has ended
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const Envelope envelope = future.get();
        ASSERT_TRUE(envelope.error);
        EXPECT_EQ(envelope.error->code, 6000);
        EXPECT_EQ(envelope.error->message, "Request cancelled");
        log.clear();
    }
}

TEST_F(HttpDeadlineTest, StoppedWorkerFailsTheRestOfItsBatchWithoutConnecting) {
    start({{"/api/v1/public/user/*", "stall,at=request"}});
    auto client = clientWith(network::HttpClient::requestDeadline);
    auto worker = std::make_unique<network::HttpWorker>(client);
    // A clock that stands still: the batch window never closes, so the
    // three requests form one batch, ended by the stop marker. (The idle
    // worker's first request goes alone: one that needs no connection.)
    const auto frozen = std::chrono::steady_clock::now();
    worker->setTestOptions({[frozen] { return frozen; }});
    std::mutex mutex;
    std::vector<std::string> messages;
    std::promise<void> firstDone;
    worker->enqueueRequest(
        {"/api/v1/private/settings", {}, {}, [&firstDone](const Envelope&) { firstDone.set_value(); }});
    for (int i = 0; i < 3; ++i) {
        worker->enqueueRequest(
            {"/api/v1/public/users/u" + std::to_string(i), {}, {}, [&](const Envelope& envelope) {
                 std::lock_guard<std::mutex> lock(mutex);
                 messages.push_back(envelope.error ? envelope.error->message : "success");
             }});
    }
    worker->enqueueRequest(network::HttpRequest{});
    ASSERT_TRUE(server.waitForLines("REQUEST ", 1));
    worker.reset();
    EXPECT_EQ(firstDone.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(messages, std::vector<std::string>(3, "Request cancelled"));
    EXPECT_EQ(server.lines("REQUEST ").size(), 1u);
}

}  // namespace
