// The WebSocket client against a loopback server. The test thread plays the
// worker thread: it calls connect and service itself, so every library
// callback runs here too. Timeouts run on a manual clock.
#include "network/WebSocketClient.h"

#include "platform/ControlCharacters.h"

#include "support/FakeBrowser.h"
#include "support/HostileServerProcess.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/TestImages.h"
#include "support/WebSocketTestServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using network::WebSocketClient;
using State = WebSocketClient::State;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto kWait = 20s;  // generous for loaded sanitizer runs; waits end as soon as met

// A loopback port that accepts TCP connections (the kernel completes them)
// but never reads or answers: a server that never answers the handshake.
class SilentListener {
public:
    // The address starts zeroed, so the port asked for is 0 and the kernel picks a free one.
    // getsockname then writes the chosen port back into the same struct, which is why it has to
    // run after bind. Nothing here calls accept: connections sit in the backlog of 4.
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(fd, 4);
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd); }
    int port = 0;

private:
    int fd = -1;
};

// With no arguments the server sends nothing on connect, answers pings and speaks the subprotocol
// that makeClient offers. Timeout tests pass answerPings as false, so that no answer to the
// client's keepalive can move the limit being measured.
WebSocketTestServer::Options serverOptions(std::vector<std::string> greeting = {}, bool answerPings = true,
                                           std::string subprotocol = "quorvex") {
    WebSocketTestServer::Options options;
    options.greeting = std::move(greeting);
    options.answerPings = answerPings;
    options.subprotocol = std::move(subprotocol);
    return options;
}

// A loopback port with nothing listening on it.
int closedWebSocketPort() {
    SilentListener probe;
    return probe.port;  // closed again when probe goes
}

// The fixture gathers what the client reports. The callbacks run inside connect, service and
// disconnect on the test thread, so the vectors and counters need no lock. They add up over all
// clients of one test; a test that makes several has to clear them or expect running totals.
class WebSocketClientTest : public testing::Test {
protected:
    std::shared_ptr<WebSocketClient> makeClient(const std::string& url) {
        // The second argument is the subprotocol offered in the handshake. It has to equal the
        // default in serverOptions, or the server answers another one and the connection is
        // refused, as ClosesAndFailuresReturnToDisconnected shows with "chat".
        auto client = std::make_shared<WebSocketClient>(url, "quorvex");
        // From here the client's time is the fixture's clock, which stands still unless a test
        // advances it. The clock is not reset between clients, so a later one starts at the time
        // the previous one reached; only differences matter.
        client->setClock(clock.function());
        client->setOnMessage([this](const json& message) { messages.push_back(message); });
        client->setOnError([this](const std::string& text) { errors.push_back(text); });
        client->setOnConnected([this] { ++connectedCalls; });
        client->setOnDisconnected([this] { ++disconnectedCalls; });
        // This is the host in kLoginUrl. Without the match that URL would be refused instead of
        // opened in the browser.
        client->setPortalHost("portal.test");
        return client;
    }

    // Drives the client by hand: one non-blocking service call, then the predicate, then a short
    // sleep, until the predicate holds or the timeout passes. The predicate sees the client only
    // between service calls, so whatever one call did is complete by then.
    template <typename Predicate>
    bool pumpUntil(WebSocketClient& client, Predicate predicate, std::chrono::milliseconds timeout = kWait) {
        // The deadline is real time, unlike the client's own timeouts. Advancing the manual clock
        // neither shortens nor lengthens this wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            client.service(0);
            if (predicate()) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        // One last look without another service call, for a condition met by another thread during
        // the final sleep. With a timeout of zero this is the only check made.
        return predicate();
    }

    // The predicate is false on purpose, so the client is serviced for the whole duration. Tests
    // use it to give something unwanted, such as an early timeout or an extra message, real time
    // to show up.
    void pumpFor(WebSocketClient& client, std::chrono::milliseconds duration) {
        pumpUntil(
            client, [] { return false; }, duration);
    }

    bool connectAndReach(WebSocketClient& client, State state) {
        if (!client.connect()) {
            return false;
        }
        // The comparison is exact and happens only after a service call returns. If one call takes
        // the client through several states, those in between go unseen, so ask for the state in
        // which the server's greeting leaves the client.
        return pumpUntil(client, [&] { return client.getState() == state; });
    }

    // Counts log entries that begin with the receive line, since rfind with position 0 matches
    // only at the start. It therefore also counts frames that onMessage does not get, such as
    // broken JSON. Clearing the log sets the count back to zero.
    int receiveCount() const {
        int count = 0;
        for (const auto& text : log.texts()) {
            count += text.rfind("WebSocketClient::callback: LWS_CALLBACK_CLIENT_RECEIVE - Received", 0) == 0;
        }
        return count;
    }

    // Has the server send one frame and waits until the client has taken it in.
    bool serverSends(WebSocketClient& client, const std::string& frame) {
        // The count is taken before the request goes out, so an answer can't slip in ahead of it.
        // The client itself carries the request: the server reads the "send" array and sends its
        // entries back as frames. The client keeps one outgoing message, so another sendMessage
        // before the next write would replace this request.
        const int before = receiveCount();
        client.sendMessage(json{{"send", json::array({frame})}});
        return pumpUntil(client, [&] { return receiveCount() > before; });
    }

    // Several helpers and tests read the client's progress from here, so the wording of its log
    // lines is part of what these tests depend on.
    LogCapture log;
    ManualClock clock;
    std::vector<json> messages;
    std::vector<std::string> errors;
    int connectedCalls = 0;
    int disconnectedCalls = 0;
};

// Sent in this order, the three messages move a connected client on by one state each: from
// Connected (2) to WaitingForLoginUrl (3), WaitingForOAuthResult (4) and Authenticated (5).
const std::string kConnId = R"({"action":"conn_id","conn_id":"c-1"})";
const std::string kLoginUrl = R"({"action":"login_url","login_url":"https://portal.test/signin?state=abc"})";
const std::string kLoginSuccess =
    R"({"action":"login_success","display_name":"Ada","avatar":"","jwt":"header.payload.signature"})";

// Each case stops the client in one state and checks both sides of the limit. For "established",
// 89 seconds change nothing and one more second disconnects, so a limit counts as reached when the
// elapsed time equals it.
TEST_F(WebSocketClientTest, EachPhaseHasItsTimeout) {
    // Two of the cases receive a login URL, which the client opens; the fake takes that call in
    // place of a real browser.
    FakeBrowser browser;
    struct Case {
        const char* name;
        std::vector<std::string> greeting;
        State state;
        int timeoutSeconds;
    };
    const Case cases[] = {
        {"established", {}, State::Connected, 90},
        {"conn_id", {kConnId}, State::WaitingForLoginUrl, 600},
        {"login_url", {kConnId, kLoginUrl}, State::WaitingForOAuthResult, 600},
        {"login_success", {kConnId, kLoginUrl, kLoginSuccess}, State::Authenticated, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case also matters after the loop: the ordered list of transitions at the
        // end is checked against the entries of the last case alone.
        log.clear();
        errors.clear();
        WebSocketTestServer server(serverOptions(c.greeting, false));
        auto client = makeClient(server.url("ws"));
        ASSERT_TRUE(connectAndReach(*client, c.state)) << log.dump();
        EXPECT_TRUE(client->isConnected());

        // The clock stood still while the client connected and took in the greeting, so the
        // elapsed time is exactly what is added here, for example 599 seconds in the
        // "login_success" case.
        clock.advance(std::chrono::seconds(c.timeoutSeconds - 1));
        pumpFor(*client, 20ms);
        EXPECT_EQ(client->getState(), c.state);
        EXPECT_TRUE(errors.empty());

        clock.advance(1s);
        // A single call has to be enough: the timeout is noticed by service itself, without any
        // traffic on the socket.
        client->service(0);
        EXPECT_EQ(client->getState(), State::Disconnected);
        EXPECT_FALSE(client->isConnected());
        EXPECT_EQ(errors, std::vector<std::string>{"Connection timeout"});
        const std::string warning = "WebSocketClient::checkTimeout: Connection timeout (elapsed: " +
                                    std::to_string(c.timeoutSeconds) +
                                    " seconds, timeout: " + std::to_string(c.timeoutSeconds) +
                                    " seconds, state: " + std::to_string(static_cast<int>(c.state)) + ")";
        EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN, warning)) << log.dump();
        // The socket is really closed.
        EXPECT_TRUE(pumpUntil(*client, [&] { return server.closedConnections() == 1; }));
    }
    // The last case went through every state in order.
    EXPECT_TRUE(log.containsInOrder({
        "WebSocketClient::connect: State transition: Disconnected -> Connecting",
        "WebSocketClient::updateState: State transition: 0 -> 1",
        "WebSocketClient::updateState: State transition: 1 -> 2",
        "WebSocketClient::updateState: State transition: 2 -> 3",
        "WebSocketClient::updateState: State transition: 3 -> 4",
        "WebSocketClient::updateState: State transition: 4 -> 5",
        "WebSocketClient::updateState: State transition: 5 -> 0",
    })) << log.dump();
}

// The TCP connection succeeds but the handshake gets no answer, which holds the client in
// Connecting for as long as the test wants.
TEST_F(WebSocketClientTest, ConnectingTimesOutAfter30SecondsAndRefusesASecondConnect) {
    SilentListener silent;
    auto client = makeClient("ws://127.0.0.1:" + std::to_string(silent.port) + "/api/v1/public/websocket");
    ASSERT_TRUE(client->connect()) << log.dump();
    pumpFor(*client, 20ms);
    ASSERT_EQ(client->getState(), State::Connecting);

    log.clear();
    // The refusal must leave the attempt under way alone: the state stays Connecting, and the
    // checks below still see it time out at 29 + 1 = 30 seconds.
    EXPECT_FALSE(client->connect());
    EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN,
                             "WebSocketClient::connect: Already connected or connecting (state: 1)"))
        << log.dump();
    EXPECT_EQ(client->getState(), State::Connecting);

    clock.advance(29s);
    pumpFor(*client, 20ms);
    EXPECT_EQ(client->getState(), State::Connecting);
    clock.advance(1s);
    client->service(0);
    EXPECT_EQ(client->getState(), State::Disconnected);
    EXPECT_EQ(errors, std::vector<std::string>{"Connection timeout"});
    EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN,
                             "WebSocketClient::checkTimeout: Connection timeout (elapsed: 30 seconds, "
                             "timeout: 30 seconds, state: 1)"))
        << log.dump();
    // The TCP connection alone does not count as connected; the callback waits for the handshake.
    EXPECT_EQ(connectedCalls, 0);
}

// The token arrives at 50 seconds and the client gives up at 50 + 40 = 90. Had the message
// restarted the 90 second limit, only 40 seconds would have passed and the client would still be
// connected.
TEST_F(WebSocketClientTest, JwtDoesNotRestartTheTimeout) {
    WebSocketTestServer server(serverOptions({}, false));
    auto client = makeClient(server.url("ws"));
    ASSERT_TRUE(connectAndReach(*client, State::Connected)) << log.dump();
    clock.advance(50s);
    ASSERT_TRUE(serverSends(*client, R"({"action":"jwt","jwt":"a.b.c"})"));
    ASSERT_EQ(messages.size(), 1u);
    clock.advance(40s);
    client->service(0);
    EXPECT_EQ(client->getState(), State::Disconnected);
    EXPECT_TRUE(log.mentions("Connection timeout (elapsed: 90 seconds, timeout: 90 seconds, state: 2)"))
        << log.dump();
}

TEST_F(WebSocketClientTest, PingEverySixtySecondsAndPongPushesTheLimitTo600Seconds) {
    WebSocketTestServer server(serverOptions());
    int pongs = 0;
    server.setScript([&pongs](const std::string& received) {
        WebSocketTestServer::Reply reply;
        // Only the first ping is answered.
        if (received == R"({"action":"ping"})" && pongs++ == 0) {
            reply.frames.push_back(R"({"action":"pong"})");
        }
        return reply;
    });
    auto client = makeClient(server.url("ws"));
    ASSERT_TRUE(connectAndReach(*client, State::Connected)) << log.dump();

    // One second short of the ping interval, so the server must have received nothing so far.
    clock.advance(59s);
    pumpFor(*client, 30ms);
    EXPECT_TRUE(server.received().empty());

    clock.advance(30s);  // 89 s: the ping is overdue, the pong comes back at once
    ASSERT_TRUE(pumpUntil(*client, [&] { return log.mentions("Received pong, resetting timeout"); }))
        << log.dump();
    // Exactly one ping has gone out by 89 seconds. Servicing the client repeatedly while the clock
    // stands still must not send another.
    EXPECT_EQ(server.received(), std::vector<std::string>{R"({"action":"ping"})"});
    EXPECT_EQ(client->getState(), State::Connected);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], json({{"action", "pong"}}));

    // The clock is now at 89 + 599 = 688 seconds, far past the first limit of 90. The client
    // survives because the pong both restarted the count and raised the limit to 600; one more
    // second reaches it.
    clock.advance(599s);
    // The next ping goes out, unanswered.
    EXPECT_TRUE(pumpUntil(*client, [&] { return server.received().size() == 2; }));
    EXPECT_EQ(client->getState(), State::Connected);
    clock.advance(1s);
    client->service(0);
    EXPECT_EQ(client->getState(), State::Disconnected);
    EXPECT_TRUE(log.mentions("Connection timeout (elapsed: 600 seconds, timeout: 600 seconds, state: 2)"))
        << log.dump();
}

// The cases share one connection and run in order, so stateAfter builds on the cases before it.
// Rejected frames and unknown actions leave the client in Connected; only the last two cases move
// it on.
TEST_F(WebSocketClientTest, MessagesReachOnMessageOnlyWithAStringAction) {
    FakeBrowser browser;
    // One warning covers three kinds of frame: an object without "action", an object whose
    // "action" is a number, and JSON that is not an object at all.
    const char* kMissingAction =
        "WebSocketClient::handleMessage: Message missing 'action' field or not a string";
    // A null warning means that the log is not checked for one, whereas a null errorPrefix means
    // that no error may be reported.
    struct Case {
        std::string frame;
        bool delivered;
        const char* warning;
        const char* errorPrefix;
        State stateAfter;
    };
    const Case cases[] = {
        {"not json {", false, nullptr, "JSON parse error: ", State::Connected},
        {R"({"foo":1})", false, kMissingAction, nullptr, State::Connected},
        {R"({"action":5})", false, kMissingAction, nullptr, State::Connected},
        {R"(["action","conn_id"])", false, kMissingAction, nullptr, State::Connected},
        {R"({"action":"mystery","x":1})", true, nullptr, nullptr, State::Connected},
        {R"({"action":"jwt","jwt":"a.b.c"})", true, nullptr, nullptr, State::Connected},
        {R"({"action":"login_url"})", true, nullptr, nullptr, State::WaitingForOAuthResult},
        {kLoginSuccess, true, nullptr, nullptr, State::Authenticated},
    };
    WebSocketTestServer server(serverOptions());
    auto client = makeClient(server.url("ws"));
    ASSERT_TRUE(connectAndReach(*client, State::Connected)) << log.dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        log.clear();
        messages.clear();
        errors.clear();
        ASSERT_TRUE(serverSends(*client, c.frame)) << log.dump();
        if (c.delivered) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], json::parse(c.frame));
        } else {
            EXPECT_TRUE(messages.empty());
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN, c.warning)) << log.dump();
        }
        if (c.errorPrefix != nullptr) {
            ASSERT_EQ(errors.size(), 1u);
            // Only the start is compared, since the rest of the text comes from the JSON library
            // and may differ between its releases.
            EXPECT_EQ(errors[0].rfind(c.errorPrefix, 0), 0u) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_EQ(client->getState(), c.stateAfter);
    }
    // The "login_url" message without its URL said so and opened nothing.
    EXPECT_TRUE(browser.openedUrls().empty());
    client->disconnect();
}

// The size of the whole message decides, not that of its frames: 2,000,000 bytes of padding are
// dropped both in one frame and in 64 fragments, while 1,048,400 bytes arrive in 7. A dropped
// message must not end the connection, which the conn_id after it proves.
TEST_F(WebSocketClientTest, MessagesArriveWholeFromTheirPartsUpToTheCap) {
    using testsupport::HostileServerProcess;
    // The behaviour string is a comma-separated list of settings and the JSON messages contain
    // commas themselves, so they go in encoded.
    const std::string success = HostileServerProcess::encode(kLoginSuccess);
    const std::string then = HostileServerProcess::encode(kConnId);
    struct Case {
        const char* name;
        std::string behaviour;  // each sends the login message, then conn_id
        bool delivered;
    };
    const Case cases[] = {
        {"small, one byte per fragment", "fragment_bytes=1", true},
        {"300 KB in one frame", "pad=300000", true},
        {"300 KB in 50 fragments", "pad=300000,fragments=50", true},
        {"just under the cap in 7 fragments", "pad=1048400,fragments=7", true},
        {"2 MB in one frame", "pad=2000000", false},
        {"2 MB in 64 fragments", "pad=2000000,fragments=64", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        messages.clear();
        errors.clear();
        HostileServerProcess server;
        ASSERT_TRUE(server.start({{"/api/v1/public/websocket",
                                   "websocket,text=" + success + ",then=" + then + "," + c.behaviour}}))
            << server.lastError();
        auto client = makeClient(server.webSocketUrl());
        client->setCaBundle(server.caFile());
        ASSERT_TRUE(client->connect()) << log.dump();
        // conn_id always comes last, in one frame.
        ASSERT_TRUE(pumpUntil(*client, [&] {
            return !messages.empty() && messages.back()["action"] == "conn_id";
        })) << log.dump();
        EXPECT_TRUE(errors.empty());
        if (c.delivered) {
            // Fragments must not be delivered on their own: the login message counts once,
            // followed by conn_id. In the other branch conn_id is the only message and the drop is
            // visible in the log, with no call to onError.
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[0]["action"], "login_success");
            EXPECT_EQ(messages[0]["display_name"], "Ada");
        } else {
            EXPECT_EQ(messages.size(), 1u);
            EXPECT_TRUE(log.mentions("WebSocketClient::callback: Dropped a message of ")) << log.dump();
        }
        client->disconnect();
        // disconnect changes the state at once, but the socket closes only when the client is
        // serviced again. This gives it that chance before the client and its server go.
        pumpFor(*client, 20ms);
    }
}

TEST_F(WebSocketClientTest, LoginUrlIsOpenedInTheBrowserOnlyForWebSchemes) {
    FakeBrowser browser;
    WebSocketTestServer server(serverOptions({kConnId, kLoginUrl}));
    auto client = makeClient(server.url("ws"));
    ASSERT_TRUE(connectAndReach(*client, State::WaitingForOAuthResult)) << log.dump();
    ASSERT_TRUE(browser.waitForUrls(1, kWait));
    EXPECT_EQ(browser.openedUrls(), std::vector<std::string>{"https://portal.test/signin?state=abc"});
    EXPECT_TRUE(log.containsInOrder({
        "WebSocketClient::parseLoginUrl: Received login URL, transitioning to WaitingForOAuthResult",
        "WebSocketClient::parseLoginUrl: Opening login URL in browser: https://portal.test/signin?state=abc",
        "WebSocketClient::parseLoginUrl: Successfully opened login URL in browser",
    })) << log.dump();

    // The first URL used up this sign-in, so the refusal names that reason and not the scheme. The
    // message still reaches onMessage, which makes three: conn_id and two login URLs. The state
    // does not change.
    ASSERT_TRUE(serverSends(*client, R"({"action":"login_url","login_url":"file:///etc/passwd"})"));
    EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN,
                             "WebSocketClient::parseLoginUrl: Refused login URL (one was opened for this "
                             "sign-in already): file:///etc/passwd"))
        << log.dump();
    EXPECT_EQ(client->getState(), State::WaitingForOAuthResult);
    EXPECT_EQ(messages.size(), 3u);
    // The browser is opened asynchronously, which is why the first URL had to be waited for. The
    // pause gives a wrongly opened second one time to appear before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(browser.openedUrls().size(), 1u);
    client->disconnect();
}

// A channel peer may name any address in "login_url", as often as it likes:
// only an https page on the portal host, of sane length and without control
// characters, is opened, and only the first one of each sign-in (each
// connect). Every other one is refused in the log, escaped.
TEST_F(WebSocketClientTest, LoginUrlOpensOnlyAPortalPageOncePerSignIn) {
    using testsupport::HostileServerProcess;
    FakeBrowser browser;
    TempDir folder;
    HostileServerProcess server;
    // The port is known once the server runs; the messages name it through
    // a file it reads when the channel opens.
    const std::filesystem::path script = folder.path() / "messages.jsonl";
    ASSERT_TRUE(server.start({{"/api/v1/public/websocket", "websocket,lines=1,file=" + script.string()}}))
        << server.lastError();
    const std::string portal = "localhost:" + std::to_string(server.port());
    const std::string good = "https://" + portal + "/portal/login?conn=c-1";
    struct Refused {
        std::string url;
        const char* reason;
    };
    // Each URL breaks one rule and is paired with the reason the log must give. The scheme has to
    // be lower-case "https", and host and port are compared as a whole: a portal host with more
    // text after it is refused, and so is localhost with port 1.
    const Refused refused[] = {
        {"http://" + portal + "/portal/login", "not an https URL"},
        {"HTTPS://" + portal + "/portal/login", "not an https URL"},
        {"https:/\\evil.example/", "not printable ASCII"},
        {"https://evil.example/portal/login", "not on the portal host"},
        {"https://" + portal + ".evil.example/", "not on the portal host"},
        {"https://localhost:1/portal/login", "not on the portal host"},
        {"https://" + portal + "/portal/login\nWebSocketClient::parseLoginUrl: forged",
         "not printable ASCII"},
        {"https://" + portal + "/\u202Egnp.exe", "not printable ASCII"},
        {"https://" + portal + "/" + std::string(100 * 1024, 'a'), "too long"},
    };
    // This string hides the fixture's vector of the same name within this test. The file holds one
    // JSON message per line; dump writes a newline inside a URL as a backslash and an n, so even
    // that message stays on one line.
    std::string messages = R"({"action":"conn_id","conn_id":"c-1"})"
                           "\n";
    for (const Refused& r : refused) {
        messages += json{{"action", "login_url"}, {"login_url", r.url}}.dump() + "\n";
    }
    // The good URL has to follow the refused ones. Once a URL has been opened, later ones are
    // refused because of that, and the reasons listed above would not appear in the log.
    messages += json{{"action", "login_url"}, {"login_url", good}}.dump() + "\n";
    messages += json{{"action", "login_url"}, {"login_url", good + "&again=1"}}.dump() + "\n";
    ASSERT_TRUE(writeTestFile(script, messages));

    auto client = makeClient(server.webSocketUrl());
    client->setCaBundle(server.caFile());
    client->setPortalHost(portal);
    // This refusal belongs to the last message in the file. Once it is logged, all the earlier
    // messages have been handled and can be checked without further waiting.
    const std::string lastRefusal =
        "WebSocketClient::parseLoginUrl: Refused login URL (one was opened for this "
        "sign-in already): " +
        good + "&again=1";
    // The second round uses the same client, which shows that connect allows one more URL to be
    // opened. The browser's list is not cleared, so it holds the good URL once after the first
    // round and twice after the second.
    for (int signIn = 1; signIn <= 2; ++signIn) {
        SCOPED_TRACE("sign-in " + std::to_string(signIn));
        log.clear();
        ASSERT_TRUE(client->connect()) << log.dump();
        ASSERT_TRUE(pumpUntil(*client, [&] { return log.contains(SDL_LOG_PRIORITY_WARN, lastRefusal); }))
            << log.dump();
        ASSERT_TRUE(browser.waitForUrls(static_cast<std::size_t>(signIn), kWait));
        EXPECT_EQ(browser.openedUrls(), std::vector<std::string>(static_cast<std::size_t>(signIn), good));
        for (const Refused& r : refused) {
            EXPECT_TRUE(log.mentions(std::string("WebSocketClient::parseLoginUrl: Refused login URL (") +
                                     r.reason + ")"))
                << r.url.substr(0, 80);
        }
        // The log must show a backslash followed by an n where the URL had a real newline. Written
        // raw, the rest of the URL would look like a log line of its own.
        EXPECT_TRUE(log.mentions("/portal/login\\nWebSocketClient::parseLoginUrl: forged")) << log.dump();
        EXPECT_TRUE(log.mentions("/\\u{202E}gnp.exe")) << log.dump();
        for (const std::string& text : log.texts()) {
            // Only the indented dump of a message has lines of its own.
            if (text.rfind("WebSocketClient::handleMessage: Parsed JSON message:\n", 0) != 0) {
                EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            }
            EXPECT_EQ(text.find("\nWebSocketClient::parseLoginUrl: forged"), std::string::npos) << text;
            // One of the URLs is over 100 KB long, so this holds only if both the refusal and the
            // logged message are shortened.
            EXPECT_LT(text.size(), 2000u) << text.substr(0, 200);
        }
        client->disconnect();
        pumpFor(*client, 20ms);
    }
}

// Nothing is serviced between the two calls, so the first message can't be written before the
// second replaces it. Callers who need both delivered have to let the first go out. The 7 bytes in
// the log are the length of {"n":2}.
TEST_F(WebSocketClientTest, TwoSendsBeforeTheSocketIsWritableSendOnlyTheSecond) {
    WebSocketTestServer server(serverOptions());
    auto client = makeClient(server.url("ws"));
    ASSERT_TRUE(connectAndReach(*client, State::Connected)) << log.dump();
    client->sendMessage(json{{"n", 1}});
    client->sendMessage(json{{"n", 2}});
    ASSERT_TRUE(pumpUntil(*client, [&] { return !server.received().empty(); }));
    // Extra time for the first message to turn up late, which would make the comparison below
    // fail.
    pumpFor(*client, 50ms);
    EXPECT_EQ(server.received(), std::vector<std::string>{R"({"n":2})"});
    EXPECT_TRUE(log.contains("WebSocketClient::callback: Successfully wrote 7 bytes to server"))
        << log.dump();
}

TEST_F(WebSocketClientTest, SendWhileDisconnectedIsDropped) {
    auto client = makeClient("ws://127.0.0.1:1/");
    client->sendMessage(json{{"action", "ping"}});
    EXPECT_TRUE(log.mentions("WebSocketClient::sendMessage: Cannot send message - not connected"))
        << log.dump();
    EXPECT_TRUE(log.mentions("connected: false)"));
}

// A URL without a path is requested as "/", just like one that ends in a slash. The server lives
// through all cases, so its lists and its count of closed connections are running totals compared
// with the number of the current connection.
TEST_F(WebSocketClientTest, PathAndSubprotocolReachTheServer) {
    WebSocketTestServer server(serverOptions());
    struct Case {
        std::string url;
        const char* path;
    };
    const Case cases[] = {
        {server.url("ws"), "/api/v1/public/websocket"},
        {server.url("ws", ""), "/"},
        {server.url("ws", "/"), "/"},
    };
    std::shared_ptr<WebSocketClient> client;
    int connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        log.clear();
        // The assignment releases the previous client before this one connects, so the two do not
        // hold library contexts at the same time.
        client = makeClient(c.url);
        ASSERT_TRUE(connectAndReach(*client, State::Connected)) << log.dump();
        ++connection;
        // The server records the handshake on its own thread, which may run
        // after the client already counts itself connected.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.requestPaths().size() < static_cast<std::size_t>(connection) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(server.requestPaths().size(), static_cast<std::size_t>(connection));
        EXPECT_EQ(server.requestPaths().back(), c.path);
        EXPECT_EQ(server.offeredProtocols().back(), "quorvex");
        EXPECT_EQ(server.hostHeaders().back(), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_TRUE(log.contains("WebSocketClient::connect: Plain connection (ws://)"));
        EXPECT_TRUE(log.mentions(std::string("Path: ") + c.path));
        client->disconnect();
        ASSERT_TRUE(pumpUntil(*client, [&] { return server.closedConnections() == connection; }));
    }
}

// Goes through the ways back to Disconnected: closed by the server, closed by the client, nobody
// listening, and a handshake that fails. The first two call onDisconnected without an error, the
// last two report through onError.
TEST_F(WebSocketClientTest, ClosesAndFailuresReturnToDisconnected) {
    WebSocketTestServer server(serverOptions());
    auto client = makeClient(server.url("ws"));

    // The server closes: back to Disconnected, and a new connect reuses the context.
    ASSERT_TRUE(connectAndReach(*client, State::Connected)) << log.dump();
    EXPECT_EQ(connectedCalls, 1);
    client->sendMessage(json{{"close", true}});
    ASSERT_TRUE(pumpUntil(*client, [&] { return client->getState() == State::Disconnected; })) << log.dump();
    EXPECT_TRUE(log.contains("WebSocketClient::callback: LWS_CALLBACK_CLIENT_CLOSED - Connection closed"));
    EXPECT_EQ(disconnectedCalls, 1);
    EXPECT_TRUE(errors.empty());

    log.clear();
    ASSERT_TRUE(connectAndReach(*client, State::Connected)) << log.dump();
    EXPECT_TRUE(log.contains("WebSocketClient::connect: Using existing libwebsockets context"));

    // We close: the state changes at once, the socket goes on the next service.
    client->disconnect();
    // Checked before any service call: both the state and the callback change inside disconnect
    // itself.
    EXPECT_EQ(client->getState(), State::Disconnected);
    EXPECT_EQ(disconnectedCalls, 2);
    EXPECT_TRUE(log.contains("WebSocketClient::disconnect: Closing WebSocket connection"));
    ASSERT_TRUE(pumpUntil(*client, [&] { return server.closedConnections() == 2; }));

    // libwebsockets 4.1 leaks the TLS context of a library context that
    // overlaps another one: one client at a time.
    client.reset();

    // Nobody listening.
    errors.clear();
    {
        auto refused = makeClient("ws://127.0.0.1:" + std::to_string(closedWebSocketPort()) + "/");
        // A true result means only that the attempt has started. The failure arrives later, during
        // service, and is reported through onError.
        ASSERT_TRUE(refused->connect());
        ASSERT_TRUE(pumpUntil(*refused, [&] { return !errors.empty(); })) << log.dump();
        EXPECT_EQ(refused->getState(), State::Disconnected);
        EXPECT_TRUE(log.mentions("WebSocketClient::callback: LWS_CALLBACK_CLIENT_CONNECTION_ERROR - "));
    }

    // A server that answers another subprotocol is refused by the handshake.
    errors.clear();
    WebSocketTestServer other(serverOptions({}, true, "chat"));
    auto mismatched = makeClient(other.url("ws"));
    ASSERT_TRUE(mismatched->connect());
    ASSERT_TRUE(pumpUntil(*mismatched, [&] { return !errors.empty(); })) << log.dump();
    EXPECT_EQ(mismatched->getState(), State::Disconnected);
    // Still the two successful connections from the start; neither failed attempt called
    // onConnected.
    EXPECT_EQ(connectedCalls, 2);
}

TEST_F(WebSocketClientTest, TlsIsChosenBySchemeAndTheServerIsVerified) {
    const auto& certificates = testsupport::TestCertificates::shared();
    struct Case {
        const char* name;
        testsupport::CertificateFiles served;
        std::string scheme;
        std::string host;
        bool trustTestCa;
        bool connects;
    };
    // The first two cases must connect and differ in scheme and in how the host is named; both
    // "wss" and "https" select TLS. The others each spoil one condition. Cases that connect have
    // to stay first, because the failing ones expect the counter to stand at exactly two.
    const Case cases[] = {
        {"wss", certificates.localhost(), "wss", "127.0.0.1", true, true},
        {"https", certificates.localhost(), "https", "localhost", true, true},
        {"system store only", certificates.localhost(), "wss", "127.0.0.1", false, false},
        {"self-signed", certificates.selfSigned(), "wss", "127.0.0.1", true, false},
        {"other host's certificate", certificates.otherHost(), "wss", "localhost", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        errors.clear();
        WebSocketTestServer::Options options = serverOptions({kConnId});
        options.certificatePath = c.served.certPath;
        options.keyPath = c.served.keyPath;
        WebSocketTestServer server(options);
        auto client = makeClient(c.scheme + "://" + c.host + ":" + std::to_string(server.port()) +
                                 "/api/v1/public/websocket");
        // An empty path adds no CA of our own, which leaves the system's certificates as the only
        // ones to verify against.
        client->setCaBundle(c.trustTestCa ? certificates.caCertPath() : "");
        // Verification takes place during the handshake, so connect returns true even where the
        // certificate will be refused.
        ASSERT_TRUE(client->connect()) << log.dump();
        EXPECT_TRUE(log.contains("WebSocketClient::connect: SSL/TLS connection enabled (wss://)"));
        EXPECT_TRUE(log.mentions("SSL: yes"));
        if (c.connects) {
            ASSERT_TRUE(pumpUntil(*client, [&] { return client->getState() == State::WaitingForLoginUrl; }))
                << log.dump();
            EXPECT_TRUE(errors.empty());
            client->disconnect();
            EXPECT_TRUE(pumpUntil(*client, [&] { return server.closedConnections() == 1; }));
        } else {
            ASSERT_TRUE(pumpUntil(*client, [&] { return !errors.empty(); })) << log.dump();
            EXPECT_EQ(client->getState(), State::Disconnected);
            EXPECT_EQ(connectedCalls, 2);  // only the two trusted cases
        }
    }
}

TEST_F(WebSocketClientTest, UnparsableUrlsAreRefused) {
    // An empty string, two URLs without a host, and a port above the largest possible one, 65535.
    // Unlike a failed connection, these are reported from inside connect, which returns false, so
    // no service call is needed.
    for (const char* url : {"", "ws://", "ws://:8080/x", "wss://host:99999/"}) {
        SCOPED_TRACE(url);
        errors.clear();
        auto client = makeClient(url);
        EXPECT_FALSE(client->connect());
        EXPECT_EQ(client->getState(), State::Disconnected);
        EXPECT_EQ(errors, std::vector<std::string>{"Failed to parse WebSocket URL"});
    }
}

TEST_F(WebSocketClientTest, DisconnectWhenDisconnectedOnlyLogsAtDebugLevel) {
    auto client = makeClient("ws://127.0.0.1:1/");
    client->disconnect();
    const auto lines = log.lines();
    // The single entry also shows that creating and setting up a client logs nothing.
    ASSERT_EQ(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].priority, SDL_LOG_PRIORITY_DEBUG);
    EXPECT_EQ(lines[0].text, "WebSocketClient::disconnect: Already disconnected");
    EXPECT_EQ(disconnectedCalls, 0);
}

TEST_F(WebSocketClientTest, NoTokenReachesTheLog) {
    // Three parts joined by dots, like a real token. The checks below search the log for the whole
    // and also for the middle part alone, so a token that is only partly hidden would be noticed.
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXBheWxvYWQ.c2lnbmF0dXJl";
    // The token appears twice, at the top level and inside "profile", so hiding only top-level
    // keys would not be enough.
    const std::string success = R"({"action":"login_success","jwt":")" + token +
                                R"(","profile":{"display_name":"Ada","jwt":")" + token + R"("}})";
    const std::string jwt = R"({"action":"jwt","jwt":")" + token + R"("})";
    // Without valid JSON the "jwt" key can't be located and blanked, so the log may give only the
    // size of such a frame and none of its text.
    const std::string broken = R"({"action":"jwt","jwt":")" + token;  // cut short: not JSON
    WebSocketTestServer server(serverOptions({success, jwt, broken}));
    auto client = makeClient(server.url("ws"));
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(pumpUntil(*client, [&] { return messages.size() == 2 && errors.size() == 1; })) << log.dump();
    // The application still gets the token.
    EXPECT_EQ(messages[0]["jwt"], token);
    EXPECT_EQ(messages[1]["jwt"], token);

    // The same rule holds for what the client sends: the server must receive the full token while
    // the log hides it.
    client->sendMessage(json{{"action", "relay"}, {"jwt", token}});
    ASSERT_TRUE(pumpUntil(*client, [&] { return !server.received().empty(); }));
    EXPECT_EQ(json::parse(server.received().at(0))["jwt"], token);

    EXPECT_FALSE(log.mentions(token)) << log.dump();
    EXPECT_FALSE(log.mentions("c2VjcmV0LXBheWxvYWQ"));
    EXPECT_TRUE(log.mentions(R"("jwt":"[REDACTED]")")) << log.dump();
    EXPECT_TRUE(log.mentions(R"("jwt": "[REDACTED]")")) << log.dump();  // the indented form
    EXPECT_TRUE(log.mentions("bytes, not JSON)"));
    client->disconnect();
}

// A server may send messages up to the cap: the log shows a bounded, redacted
// part of each, and the application still gets the whole message.
TEST_F(WebSocketClientTest, LoggedMessagesAreCutShort) {
    // The token sits behind the padding, so it must be absent from the log whether it was redacted
    // or cut off, yet arrive complete at onMessage.
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXBheWxvYWQ.c2lnbmF0dXJl";
    struct Case {
        const char* name;
        std::size_t padding;
        const char* shown;  // what the log shows of the message
    };
    // Two ways of shortening: 2,000 bytes of padding give a log entry with its end cut off, while
    // 300,000 bytes are too much to parse just for the log, and a note with the size takes the
    // message's place.
    const Case cases[] = {
        {"longer than a log line", 2000, "... (truncated)"},
        {"too long to parse for the log", 300000, " bytes, too long to show)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        messages.clear();
        // The token comes after the part that is shown.
        const std::string message = R"({"action":"login_success","pad":")" + std::string(c.padding, 'x') +
                                    R"(","jwt":")" + token + R"("})";
        WebSocketTestServer server(serverOptions({message}));
        auto client = makeClient(server.url("ws"));
        ASSERT_TRUE(client->connect());
        ASSERT_TRUE(pumpUntil(*client, [&] { return messages.size() == 1; })) << log.dump();
        EXPECT_EQ(messages[0]["jwt"], token);
        EXPECT_EQ(messages[0]["pad"].get<std::string>().size(), c.padding);
        EXPECT_TRUE(log.mentions(c.shown)) << log.dump();
        EXPECT_FALSE(log.mentions(token));
        for (const auto& line : log.lines()) {
            // The limit applies to each entry, including the indented dump of the message, and is
            // the same for both sizes.
            EXPECT_LE(line.text.size(), 700u) << line.text.substr(0, 200);
        }
        client->disconnect();
    }
}

}  // namespace

namespace {

// Characters a log line must not carry raw (DEL, C1, bidi and format
// characters) are escaped in a logged message, and the logged form is still
// JSON that reads back as the message.
TEST(WebSocketLogFormTest, InvisibleCharactersAreEscapedAndTheFormStaysJson) {
    struct Case {
        const char* name;
        std::string message;
    };
    // The bytes are UTF-8: E2 80 AE is U+202E, C2 85 is U+0085 and F3 A0 80 81 is U+E0001. The
    // last does not fit one JSON escape of four hex digits and needs a surrogate pair to read back
    // as the same character. The key "jut" is one letter away from "jwt", and its value must come
    // through unchanged.
    const Case cases[] = {
        {"DEL in a key", "{\"a\\u007fb\":\"x\",\"jut\":\"z\"}"},
        {"right-to-left override in a value", "{\"file\":\"evil\xE2\x80\xAEtxt.exe\"}"},
        {"C1 control", "{\"t\":\"a\xC2\x85z\"}"},
        {"language tag beyond the first plane", "{\"t\":\"\xF3\xA0\x80\x81\"}"},
        {"non-Latin text stays as it is", "{\"name\":\"\xE6\xA1\x9C \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto original = nlohmann::json::parse(c.message);
        // Both forms used in the log: -1 gives compact JSON on one line, 2 gives the indented one.
        for (int indent : {-1, 2}) {
            const std::string logged = network::WebSocketClient::redactForLog(c.message, indent);
            // With exceptions turned off, text that is not JSON yields a discarded value, so the
            // assertion can print the logged form instead of the test ending in an exception.
            const auto reparsed = nlohmann::json::parse(logged, nullptr, false);
            ASSERT_FALSE(reparsed.is_discarded()) << logged;
            EXPECT_EQ(reparsed, original) << logged;
            // Steps through whole UTF-8 sequences rather than bytes, since a byte such as 0x85 may
            // be part of an ordinary character. The newline is let through because the indented
            // form uses it between fields.
            for (std::size_t at = 0; at < logged.size();) {
                const auto sequence = platform::decodeUtf8At(logged, at);
                EXPECT_TRUE(sequence.codePoint == '\n' || !platform::isControlCharacter(sequence.codePoint))
                    << "raw U+" << std::hex << static_cast<unsigned>(sequence.codePoint) << " in " << logged;
                at += sequence.length;
            }
        }
    }
    // Escaping every non-ASCII character would pass the checks above as well. This one requires
    // that readable text, here the first character of the fifth case, stays as it is.
    EXPECT_NE(network::WebSocketClient::redactForLog(cases[4].message).find("\xE6\xA1\x9C"),
              std::string::npos);
}

}  // namespace
