// The sign-in flow without its dialog, against a loopback HTTPS server with
// scripted (and held) answers: a request that cannot even be written, an
// abandoned answer that arrives after the next request started, and a flow
// destroyed while a stalled server holds its request.
#include "auth/SignInFlow.h"

#include "auth/AuthState.h"
#include "network/HttpClient.h"
#include "platform/Platform.h"

#include "support/HostileServerProcess.h"
#include "support/TempDataHome.h"
#include "support/TestHttpsServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

namespace {

using auth::SignInFlow;
using auth::SignInStep;
using nlohmann::json;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

const char* const kLoginPath = "/api/v1/public/login/email";

class SignInFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        client->setTestOptions({TestHttpsServer::caBundle()});
        flow.begin();
    }

    // Lets every thread finish, then applies what they left.
    SignInFlow::Event finish() {
        flow.waitForThreadsForTesting();
        return flow.update();
    }

    TempDataHome dataHome;
    TestHttpsServer server;
    std::shared_ptr<network::HttpClient> client = std::make_shared<network::HttpClient>(server.baseUrl());
    std::shared_ptr<auth::AuthState> authState = std::make_shared<auth::AuthState>();
    SignInFlow flow{authState, client, nullptr, nullptr};
};

TEST_F(SignInFlowTest, RequestThatCannotBeWrittenShowsTheActionsFailure) {
    // The body writer refuses text that is not UTF-8: nothing is sent, and the
    // dialog says so instead of waiting forever.
    EXPECT_TRUE(flow.submitCredentials("ada@example.org", "pass\xff"));
    EXPECT_EQ(finish(), SignInFlow::Event::None);
    EXPECT_FALSE(flow.busy());
    EXPECT_EQ(flow.errorText(), "Email or password is wrong");
    EXPECT_EQ(flow.step(), SignInStep::Credentials);
    EXPECT_EQ(server.requestCount(), 0u);

    server.respond("POST", kLoginPath, TestHttpsServer::success(json{{"otp_required", true}}.dump()));
    ASSERT_TRUE(flow.submitCredentials("ada@example.org", "fine"));
    finish();
    ASSERT_EQ(flow.step(), SignInStep::EmailCode);
    EXPECT_TRUE(flow.submitEmailCode("ada@example.org", "12\xc3"));
    finish();
    EXPECT_EQ(flow.errorText(), "Invalid code");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(SignInFlowTest, AbandonedAnswerNeverReplacesTheAwaitedOne) {
    ScriptedResponse first = TestHttpsServer::success(json{{"otp_required", true}}.dump());
    ScriptedResponse second = TestHttpsServer::success(json{{"totp_required", true}}.dump());
    first.hold = true;
    second.hold = true;
    server.respondSequence("POST", kLoginPath, {first, second});

    ASSERT_TRUE(flow.submitCredentials("ada@example.org", "one"));
    ASSERT_TRUE(server.waitForHeld(1));
    EXPECT_FALSE(flow.submitCredentials("ada@example.org", "again"));  // one at a time
    EXPECT_FALSE(flow.cancel());                                       // gives the request up, keeps the form
    EXPECT_FALSE(flow.busy());
    ASSERT_TRUE(flow.submitCredentials("ada@example.org", "two"));
    // The client runs one request at a time: the second is sent once the
    // first (abandoned) one has its answer.
    server.release();
    ASSERT_TRUE(server.waitForRequests(2));
    ASSERT_TRUE(server.waitForHeld(1));
    server.release();

    finish();
    EXPECT_EQ(flow.step(), SignInStep::AuthenticatorCode);
    EXPECT_FALSE(flow.busy());
    EXPECT_FALSE(authState->isAuthenticated());
}

// Closing the client destroys the flow: it must not wait for a server that
// holds the sign-in (or the time zone sync after it), whatever phase the
// request is in. The request deadline is the program's 30 s.
TEST(SignInFlowShutdownTest, DestroyedDuringAStalledRequestReturnsAtOnce) {
    struct Case {
        const char* name;
        std::string behaviour;
        std::string seen;  // the server line that shows the request under way
    };
    const Case cases[] = {
        {"TLS handshake never answered", "stall,at=handshake", "ACCEPTED"},
        {"request read, no answer", "stall,at=request", "REQUEST POST /api/v1/public/login/email"},
    };
    // As the program does at start-up: a write on the socket the cancel cut
    // fails instead of ending the process.
    ignoreBrokenPipeSignal();
    TempDataHome dataHome;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HostileServerProcess stalled;
        ASSERT_TRUE(stalled.start({}, c.behaviour)) << stalled.lastError();
        auto client = std::make_shared<network::HttpClient>(stalled.baseUrl(), stalled.caFile());
        auto flow =
            std::make_unique<SignInFlow>(std::make_shared<auth::AuthState>(), client, nullptr, nullptr);
        flow->begin();
        ASSERT_TRUE(flow->submitCredentials("ada@example.org", "secret"));
        ASSERT_TRUE(stalled.waitForLines(c.seen, 1)) << stalled.log();
        EXPECT_TRUE(flow->busy());

        const auto closing = std::chrono::steady_clock::now();
        flow.reset();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - closing;
        std::cout << "[ figures  ] " << c.name << ": the flow was gone in " << took.count() << " ms\n";
        EXPECT_LT(took, std::chrono::seconds(5)) << "the destructor waited for the server";
    }
}

}  // namespace
