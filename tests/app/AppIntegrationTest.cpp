// The application object's per-frame work, driven directly: the sign-in
// channel's inbox drain and the user-settings request it queues.
#include "app/AppIntegration.h"

#include "auth/AuthState.h"
#include "auth/SessionStore.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "network/WebSocketClient.h"
#include "network/WebSocketWorker.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using testsupport::TestHttpsServer;

namespace {

// Drives AppIntegration frame by frame from the test thread, against a local HTTPS server and a
// WebSocket worker whose inbox is filled by hand. A test scripts the server's answer, delivers
// messages and calls updateComponents, which drains the inbox. A login_success message changes the
// shared auth state within that call. A jwt message instead leads to a GET of this path through
// the HTTP worker, so its outcome appears later in the auth state and the log, and tests have to
// wait for it. The last test starts from a session kept on disk instead of from a message.
const std::string settingsPath = "/api/v1/private/settings";

class AppIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        httpClient = std::make_shared<network::HttpClient>(server.baseUrl());
        httpClient->setTestOptions({TestHttpsServer::caBundle(), 5000ms, 5000ms});
        httpWorker = std::make_shared<network::HttpWorker>(httpClient);
        httpWorker->start();
        // The worker's thread is not started: the test fills its inbox itself.
        auto worker = std::make_unique<network::WebSocketWorker>(
            std::make_shared<network::WebSocketClient>("wss://127.0.0.1:1/", "quorvex"));
        // Taken before the unique_ptr is moved into the app, which owns the worker from then on.
        // The raw pointer is good only while the app keeps that worker, so no test may deliver
        // after shutdownComponents.
        channel = worker.get();
        app.setComponentsForTesting(
            {httpClient, httpWorker, std::move(worker), authState, nullptr, nullptr, sessionStore});
    }

    // Only queues the message. Nothing reacts to it until the next updateComponents, so several
    // calls in a row build up one frame's inbox.
    void deliver(const nlohmann::json& message) { channel->pushEvent(message); }

    // Waits until the settings answer has been handled on the worker thread.
    bool waitFor(const std::function<bool()>& done) {
        // Up to 500 checks with 10 ms sleeps between them give about 5 seconds. The condition runs
        // on the calling thread, so it may itself pump frames, as the session test does.
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Members are destroyed in reverse order: the app goes first and the server last, so the
    // server outlives whatever may still be talking to it.
    TestHttpsServer server;
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<auth::AuthState> authState = std::make_shared<auth::AuthState>();
    TempDir sessionFolder;
    // Has to follow sessionFolder, whose path its initializer reads. The file backend keeps the
    // stored session inside that temporary folder.
    std::shared_ptr<auth::SessionStore> sessionStore = std::make_shared<auth::SessionStore>(
        "https://api.test", sessionFolder.path(), auth::SessionStore::Backend::FileOnly);
    network::WebSocketWorker* channel = nullptr;
    AppIntegration app;
};

}  // namespace

TEST_F(AppIntegrationTest, LoginSuccessSignsInAtOnceWithEitherProfileShape) {
    struct Case {
        const char* label;
        nlohmann::json message;
    };
    const Case cases[] = {
        {"profile object",
         {{"action", "login_success"},
          {"jwt", "tok-1"},
          {"profile", {{"display_name", "Dana"}, {"avatar", "https://x/a.png"}}}}},
        {"top level",
         {{"action", "login_success"},
          {"jwt", "tok-1"},
          {"display_name", "Dana"},
          {"avatar", "https://x/a.png"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the sign-in of the case before, so that the second message shape has to sign the
        // user in by itself.
        authState->logout();
        deliver(c.message);
        app.updateComponents(0.0f);
        ASSERT_TRUE(authState->isAuthenticated());
        EXPECT_EQ(authState->getUserProfile().displayName, "Dana");
        EXPECT_EQ(authState->getUserProfile().avatar, "https://x/a.png");
    }
    // The message carries the name and avatar itself, so signing in this way asks the service for
    // nothing, even though a jwt is present.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AppIntegrationTest, InboxIsDrainedInOneFrameInArrivalOrder) {
    LogCapture log;
    server.respond(
        "GET", settingsPath,
        TestHttpsServer::success(R"({"display_name": "From settings", "avatar": "https://x/s.png"})"));
    deliver({{"action", "login_success"}, {"display_name", "First"}, {"avatar", ""}});
    deliver({{"action", "pong"}});
    deliver({{"action", "login_success"}, {"display_name", "Second"}, {"avatar", ""}});
    app.updateComponents(0.0f);
    // One call must have handled all three messages: "Second" wins over "First" only if the later
    // login was applied last, and the pong between them must not stop the drain. The empty poll
    // below shows that nothing was left for another frame.
    EXPECT_EQ(authState->getUserProfile().displayName, "Second");
    network::WebSocketEvent left;
    EXPECT_FALSE(channel->pollEvent(left));
}

// Each message fails at a different point: not an object, no action, an action that is not a
// string, a jwt message without a token, a token that is a number, and a login without a profile.
// One bad message must not keep the rest from being drained.
TEST_F(AppIntegrationTest, MalformedMessagesAreDroppedSilently) {
    LogCapture log;
    deliver(nlohmann::json::array({1, 2}));
    deliver({{"no_action", true}});
    deliver({{"action", 7}});
    deliver({{"action", "jwt"}});
    deliver({{"action", "jwt"}, {"jwt", 12}});
    deliver({{"action", "login_success"}});  // no names: the profile reader throws
    app.updateComponents(0.0f);
    EXPECT_FALSE(authState->isAuthenticated());
    // Requests are sent from the HTTP worker, so a count read straight after the frame could be
    // zero merely because a wrongly queued request had not arrived yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(AppIntegrationTest, JwtQueuesOneSettingsRequestWhoseAnswerSignsIn) {
    LogCapture log;
    server.respond(
        "GET", settingsPath,
        TestHttpsServer::success(R"({"uid": "u-1", "email": "a@b.test", "setup_completed": true})"));
    deliver({{"action", "jwt"}, {"jwt", "header.payload.sig"}});
    app.updateComponents(0.0f);
    EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_INFO,
                             "AppIntegration::updateComponents: Received JWT, fetching user settings"));
    ASSERT_TRUE(waitFor([&] { return authState->isAuthenticated(); })) << log.dump();

    // Asserted rather than expected, because the next line indexes the first request.
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, settingsPath);
    // The token from the message travels bare in this header, with no scheme word before it.
    EXPECT_EQ(request.header("QUORVEX_GAMES"), "header.payload.sig");
    // Without display name and avatar the user is signed in with both empty.
    EXPECT_EQ(authState->getUserProfile().displayName, "");
    EXPECT_EQ(authState->getUserProfile().avatar, "");
    // Waited for separately, since the auth state can already read as signed in before this line
    // is logged. It also means the token check below covers the log of the whole exchange.
    EXPECT_TRUE(waitFor(
        [&] { return log.contains("AppIntegration: User settings fetched and auth state updated"); }));
    EXPECT_FALSE(log.mentions("header.payload.sig")) << log.dump();
}

TEST_F(AppIntegrationTest, FailedSettingsRequestLeavesUserSignedOut) {
    LogCapture log;
    testsupport::ScriptedResponse expired;
    expired.status = 401;
    expired.body = R"({"success": false, "error": {"code": 4001, "message": "expired"}})";
    server.respond("GET", settingsPath, expired);
    deliver({{"action", "jwt"}, {"jwt", "expired-token"}});
    app.updateComponents(0.0f);
    // Waits for the warning and not for the auth state: the user is signed out from the start, so
    // that state alone could not tell a refused answer from one that has not come yet.
    ASSERT_TRUE(waitFor([&] {
        return log.contains(SDL_LOG_PRIORITY_WARN, "AppIntegration: Failed to fetch user settings");
    })) << log.dump();
    EXPECT_FALSE(authState->isAuthenticated());
}

TEST_F(AppIntegrationTest, ShutdownStopsTheHttpWorkerBeforeReleasingWhatCallbacksTouch) {
    // A settings answer held back by the server is still in flight when the
    // components go; its callback must not run against a released auth state.
    testsupport::ScriptedResponse late = TestHttpsServer::success(
        R"({"uid": "u-1", "email": "a@b.test", "setup_completed": true, "display_name": "Late"})");
    late.delay = 300ms;
    server.respond("GET", settingsPath, late);
    deliver({{"action", "jwt"}, {"jwt", "late-token"}});
    app.updateComponents(0.0f);
    // Makes sure the request has reached the server, so that shutdown meets an answer in flight
    // and not a job still waiting in the queue.
    ASSERT_TRUE(server.waitForRequests(1));
    std::weak_ptr<auth::AuthState> watched = authState;
    // Gives up the fixture's own reference. From here only the app and its pending callbacks can
    // keep the auth state alive, so the expired check after shutdown proves that both have let go.
    authState.reset();
    app.shutdownComponents();
    EXPECT_TRUE(watched.expired());
    // Capturing starts only now, so lines from the first shutdown do not count. The second call
    // must find nothing to do and log nothing.
    LogCapture log;
    app.shutdownComponents();
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(AppIntegrationTest, KeptSessionShowsTheUserAtOnceAndTheServiceDecidesWhetherItStays) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool staysSignedIn;
        const char* shownName;  // once the answer is in
    };
    const Case cases[] = {
        {"accepted, with the name changed since", 200,
         R"({"success": true, "data": {"uid": "u-1", "email": "a@b.test", "setup_completed": true,
             "display_name": "Ada Lovelace", "avatar": ""}})",
         true, "Ada Lovelace"},
        {"refused", 401, R"({"success": false, "error": {"code": 4001, "message": "expired"}})", false, ""},
        // Not a verdict on the token: it stays for the next check.
        {"service failing", 503, R"({"success": false})", true, "Ada"},
    };
    const std::string token = "kept.session.token";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        authState->logout();  // removes what the last case kept
        sessionStore->waitUntilIdle();
        EXPECT_EQ(sessionStore->load().kind, auth::SessionRestore::Kind::NoneStored);
        // Stores a session under the short name "Ada". The accepted answer carries "Ada Lovelace",
        // which lets the test tell the stored profile from the refreshed one.
        sessionStore->save(auth::UserProfile("Ada", "", token));
        testsupport::ScriptedResponse answer;
        answer.status = c.status;
        answer.body = c.body;
        answer.delay = 200ms;
        server.respond("GET", settingsPath, answer);
        // The server counts requests across all the cases, so each case has to compare against the
        // count at its own start.
        const std::size_t before = server.requestCount();

        app.startSessionRestore();
        // Frames are pumped inside the wait because the restored session is looked for again after
        // every updateComponents, as in the running application.
        ASSERT_TRUE(waitFor([&] {
            app.updateComponents(0.0f);
            return authState->isAuthenticated();
        }));
        // Shown before the service has answered (it takes 200 ms).
        EXPECT_EQ(authState->getUserProfile().displayName, "Ada");

        // Each case needs its own sign that the answer was handled. With 200 the name changes, and
        // with 401 the user is signed out. With 503 the name is "Ada" before and after, so only
        // the log line shows that the check has finished; the capture is new for each case, so an
        // older line cannot satisfy it.
        ASSERT_TRUE(waitFor([&] {
            app.updateComponents(0.0f);
            return server.requestCount() > before &&
                   (c.staysSignedIn ? authState->getUserProfile().displayName == c.shownName
                                    : !authState->isAuthenticated()) &&
                   (c.status != 503 || log.contains("AppIntegration::checkRestoredToken: The kept session "
                                                    "could not be checked now"));
        })) << log.dump();
        EXPECT_EQ(server.requests().back().header("QUORVEX_GAMES"), token);
        sessionStore->waitUntilIdle();
        // The stored copy must agree with what is shown: 200 and 503 leave a session to restore at
        // the next start, while 401 removes it from disk as well.
        EXPECT_EQ(sessionStore->load().kind, c.staysSignedIn ? auth::SessionRestore::Kind::Restored
                                                             : auth::SessionRestore::Kind::NoneStored);
        EXPECT_FALSE(log.mentions(token)) << log.dump();
    }
}
