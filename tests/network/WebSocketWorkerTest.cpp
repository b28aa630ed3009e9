// The WebSocket worker's thread driving a real client against a loopback
// server, with the test thread in the main thread's place.
#include "network/WebSocketWorker.h"

#include "support/FakeBrowser.h"
#include "support/LogCapture.h"
#include "support/WebSocketTestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using network::WebSocketClient;
using network::WebSocketEvent;
using network::WebSocketWorker;
using State = WebSocketClient::State;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto kWorkerWait = 20s;  // generous for loaded sanitizer runs; waits end as soon as met

// Polls about once a millisecond and returns as soon as the predicate holds. The predicate runs
// repeatedly on the calling thread, so it may gather results as it goes, as the sign-in test does.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = kWorkerWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    // One last look after the deadline, so a condition met during the final sleep still counts.
    return predicate();
}

// Counts log lines equal to the whole text. A line that merely contains it is not counted, so the
// constants below must match the worker's wording exactly.
int countLines(const LogCapture& log, const std::string& text) {
    const auto texts = log.texts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// An empty list gives a server that accepts the connection and says nothing by itself, which
// leaves the client in Connected.
WebSocketTestServer::Options withGreeting(std::vector<std::string> greeting) {
    WebSocketTestServer::Options options;
    options.greeting = std::move(greeting);
    return options;
}

// The application's wiring: every message goes to the worker's inbox.
struct Channel {
    // The handler keeps a pointer to this object, so a Channel has to stay where it was built
    // while messages can arrive.
    explicit Channel(const std::string& url)
        : client(std::make_shared<WebSocketClient>(url, "quorvex")), worker(client) {
        client->setPortalHost("portal.test");
        client->setOnMessage([this](const json& message) {
            // Push first, count second: once a test sees delivered reach n, n events are already
            // in the inbox, and a single drain can rely on finding them.
            worker.pushEvent(message);
            ++delivered;
        });
    }
    // Joins the thread before the members go, because the message handler running on it uses both
    // the worker and the counter.
    ~Channel() { worker.stop(); }

    // One frame's drain.
    std::vector<WebSocketEvent> drain() {
        std::vector<WebSocketEvent> events;
        WebSocketEvent event;
        // The same event object is refilled after being moved from. The loop ends at the first
        // poll that finds the inbox empty.
        while (worker.pollEvent(event)) {
            events.push_back(std::move(event));
        }
        return events;
    }

    // Declared before the worker because members are initialised in declaration order and the
    // worker is built from this pointer.
    std::shared_ptr<WebSocketClient> client;
    WebSocketWorker worker;
    // Raised where the messages arrive and read by the test thread, hence atomic.
    std::atomic<int> delivered{0};
};

const char* kExiting = "WebSocketWorker::workerLoop: Worker thread exiting";
const char* kJoined = "WebSocketWorker::stop: Worker thread joined";
const char* kStopping = "WebSocketWorker::stop: Stopping worker thread";
const char* kCancelled = "WebSocketWorker::stop: Cancelled libwebsockets service";

// Nothing asks for a connection here, so the URL is never dialled. The log shows what isRunning
// cannot: how many times a thread was really stopped and joined.
TEST(WebSocketWorkerTest, StartTwiceRunsOneThreadAndStopTwiceJoinsOnce) {
    LogCapture log;
    WebSocketWorker worker(std::make_shared<WebSocketClient>("ws://127.0.0.1:1/", "quorvex"));
    worker.start();
    worker.start();
    EXPECT_TRUE(worker.isRunning());
    worker.stop();
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(countLines(log, kStopping), 1) << log.dump();
    EXPECT_EQ(countLines(log, kExiting), 1);
    EXPECT_EQ(countLines(log, kJoined), 1);
    // No context yet: the library is not touched.
    EXPECT_EQ(countLines(log, kCancelled), 0);

    // A stopped worker can run again.
    worker.start();
    worker.stop();
    // The same log is still capturing, so the earlier join is included: 1+1 is 2.
    EXPECT_EQ(countLines(log, kJoined), 2);
}

TEST(WebSocketWorkerTest, WorksWithoutAClient) {
    LogCapture log;
    WebSocketWorker worker(nullptr);
    // Both requests are queued before the thread exists, so the loop meets them with a null client
    // as soon as it runs.
    worker.requestConnect();
    worker.queueMessage(json{{"action", "ping"}});
    worker.start();
    ASSERT_TRUE(waitUntil([&] { return log.mentions("Cannot connect - client is null"); })) << log.dump();
    worker.stop();
    EXPECT_EQ(countLines(log, kJoined), 1);
    EXPECT_EQ(countLines(log, kCancelled), 0);
    EXPECT_FALSE(worker.isBusy());

    // A poll on an empty inbox must return false and leave its argument alone. The fields are
    // filled beforehand so that any write would show.
    WebSocketEvent untouched;
    untouched.kind = 7;
    untouched.message = "unchanged";
    EXPECT_FALSE(worker.pollEvent(untouched));
    EXPECT_EQ(untouched.kind, 7);
    EXPECT_EQ(untouched.message, "unchanged");
}

TEST(WebSocketWorkerTest, ConnectRequestedBeforeStartIsServedAfterIt) {
    LogCapture log;
    WebSocketTestServer server(withGreeting({}));
    Channel channel(server.url("ws"));
    channel.worker.requestConnect();
    // A request that is waiting already counts as busy, even though no thread is there to serve
    // it.
    EXPECT_TRUE(channel.worker.isBusy());
    // That nothing happens cannot be waited for, so the test allows a short time in which a wrong
    // connection would show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(channel.client->getState(), State::Disconnected);
    EXPECT_EQ(server.connections(), 0);

    channel.worker.start();
    ASSERT_TRUE(waitUntil([&] { return channel.client->getState() == State::Connected; })) << log.dump();
    EXPECT_TRUE(log.containsInOrder({
        "WebSocketWorker::workerLoop: Processing connection request on worker thread",
        "WebSocketWorker::workerLoop: Connection initiated successfully",
    }));
    EXPECT_TRUE(channel.worker.isBusy());

    // Stopping with a context wakes the library first.
    channel.worker.stop();
    EXPECT_EQ(countLines(log, kCancelled), 1) << log.dump();
    // The worker's thread has been joined by now, so the test thread is alone in using the client.
    channel.client->disconnect();
}

TEST(WebSocketWorkerTest, DisconnectWithdrawsAConnectRequestNotYetServed) {
    LogCapture log;
    WebSocketTestServer server(withGreeting({}));
    Channel channel(server.url("ws"));
    channel.worker.requestConnect();
    // The thread has not started, so this can only clear the pending request. Otherwise the loop
    // would connect right after start.
    channel.worker.disconnect();
    EXPECT_FALSE(channel.worker.isBusy());
    channel.worker.start();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(log.mentions("Processing connection request")) << log.dump();

    // A later request still works.
    channel.worker.requestConnect();
    ASSERT_TRUE(waitUntil([&] { return channel.worker.getState() == State::Connected; })) << log.dump();
    channel.worker.disconnect();
    EXPECT_TRUE(server.waitForClosed(1, kWorkerWait));
}

TEST(WebSocketWorkerTest, MessagesOfOneIterationAreDrainedInOrderInOneFrame) {
    LogCapture log;
    WebSocketTestServer server(withGreeting({
        R"({"action":"conn_id","n":1})",
        R"({"action":"mystery","n":2})",
        R"({"action":"pong","n":3})",
    }));
    Channel channel(server.url("ws"));
    channel.worker.start();
    channel.worker.requestConnect();
    // Nothing is drained until all three are in, so one drain must return them together. The
    // unknown action "mystery" is delivered like the others.
    ASSERT_TRUE(waitUntil([&] { return channel.delivered.load() == 3; })) << log.dump();

    // Taken after the wait, so every receive time must lie at or before it.
    const auto before = std::chrono::steady_clock::now();
    const auto events = channel.drain();
    ASSERT_EQ(events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].kind, WebSocketEvent::kMessage);
        EXPECT_EQ(events[i].message["n"], i + 1);
        EXPECT_LE(events[i].receivedAt, before);
        if (i > 0) {
            // Equal times are allowed, since messages handled together can get the same clock
            // reading.
            EXPECT_LE(events[i - 1].receivedAt, events[i].receivedAt);
        }
    }
    WebSocketEvent none;
    EXPECT_FALSE(channel.worker.pollEvent(none));
    channel.client->disconnect();
}

TEST(WebSocketWorkerTest, QueuedMessageIsDroppedWhenNotConnected) {
    LogCapture log;
    WebSocketTestServer server(withGreeting({}));
    Channel channel(server.url("ws"));
    channel.worker.start();
    channel.worker.queueMessage(json{{"n", "early"}});
    // The early message must be handled before the connect request is made, or it could find a
    // connection and be sent.
    ASSERT_TRUE(waitUntil([&] { return log.mentions("Cannot send message - not connected"); })) << log.dump();
    EXPECT_TRUE(log.contains("WebSocketWorker::workerLoop: Processing outgoing message"));

    channel.worker.requestConnect();
    ASSERT_TRUE(waitUntil([&] { return channel.client->getState() == State::Connected; })) << log.dump();
    channel.worker.queueMessage(json{{"n", "late"}});
    ASSERT_TRUE(server.waitForReceived(1, kWorkerWait));
    // Leaves time for a wrongly kept "early" message to arrive too. The comparison of the whole
    // list then fails whether it came before or after "late".
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.received(), std::vector<std::string>{R"({"n":"late"})"});
    channel.client->disconnect();
}

TEST(WebSocketWorkerTest, BrowserSignInAndCancelAcrossThreads) {
    LogCapture log;
    FakeBrowser browser;
    WebSocketTestServer server(withGreeting({
        R"({"action":"conn_id","conn_id":"c-7"})",
        R"({"action":"login_url","login_url":"https://portal.test/signin?c=c-7"})",
    }));
    Channel channel(server.url("ws"));
    channel.worker.start();

    // "Sign in with browser", then "Cancel" while waiting for the browser.
    channel.worker.requestConnect();
    ASSERT_TRUE(waitUntil([&] { return channel.client->getState() == State::WaitingForOAuthResult; }))
        << log.dump();
    EXPECT_TRUE(channel.worker.isBusy());
    ASSERT_TRUE(browser.waitForUrls(1, kWorkerWait));
    // The state alone does not prove that both greeting messages have reached the inbox, so the
    // count is awaited before cancelling.
    ASSERT_TRUE(waitUntil([&] { return channel.delivered.load() == 2; }));
    channel.worker.disconnect();
    // Checked without waiting: the state must already be Disconnected when disconnect returns. The
    // server learns of it later, so its side is awaited.
    EXPECT_EQ(channel.worker.getState(), State::Disconnected);
    EXPECT_FALSE(channel.worker.isBusy());
    ASSERT_TRUE(server.waitForClosed(1, kWorkerWait)) << log.dump();
    // Cancelling does not discard events already received. Draining them here also leaves the
    // inbox empty for the second attempt.
    EXPECT_EQ(channel.drain().size(), 2u);

    // Again, and this time the browser completes: the server reports the
    // sign-in (asked for through the test server's script).
    channel.worker.requestConnect();
    ASSERT_TRUE(waitUntil([&] { return channel.client->getState() == State::WaitingForOAuthResult; }))
        << log.dump();
    EXPECT_EQ(server.connections(), 2);
    // The two strings in the inner braces become a JSON array under "send", and the server sends
    // them back as two messages.
    channel.worker.queueMessage(json{{"send",
                                      {R"({"action":"login_success","display_name":"Ada","jwt":"t.o.k"})",
                                       R"({"action":"jwt","jwt":"t.o.k"})"}}});
    // Kept outside the predicate because each try drains whatever has arrived so far. The new
    // connection's two greetings come first and the two scripted replies follow, making 4, with
    // the replies at indexes 2 and 3.
    std::vector<WebSocketEvent> events;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& event : channel.drain()) {
            events.push_back(std::move(event));
        }
        return events.size() == 4;
    })) << log.dump();
    EXPECT_EQ(events[2].message["action"], "login_success");
    EXPECT_EQ(events[3].message["action"], "jwt");
    EXPECT_EQ(channel.worker.getState(), State::Authenticated);
    EXPECT_TRUE(channel.worker.isBusy());

    // Signed in: the application lets the channel go.
    channel.worker.disconnect();
    EXPECT_FALSE(channel.worker.isBusy());
    // The server's count runs over the whole test: the cancelled connection was the first, this is
    // the second.
    ASSERT_TRUE(server.waitForClosed(2, kWorkerWait)) << log.dump();
    channel.worker.stop();
}

}  // namespace
