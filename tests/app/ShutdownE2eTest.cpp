// Closing the window while the service holds every request: thumbnails on
// their way, a page's request, a sign-in, the realtime channel's handshake.
// The client must not wait for any of them: it exits with status 0 at once.
#include "ClientE2eFixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

namespace e2e {
namespace {

// The service's longest delay: longer than any timeout of the client.
constexpr int kStallMs = 600000;

class ShutdownE2eTest : public ClientE2eTest {
protected:
    // Makes every route under `route` wait before it answers.
    void stallRoute(const std::string& route) {
        httplib::SSLClient control("localhost", demoPort);
        control.set_ca_cert_path(caFile());
        control.enable_server_certificate_verification(true);
        const nlohmann::json rule = {{"route", route}, {"kind", "delay"}, {"delay_ms", kStallMs}};
        const auto answer = control.Post("/_demo/faults", {{"X-Demo-Control", controlToken()}}, rule.dump(),
                                         "application/json");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
    }

    // Closes the window and checks that the client exits cleanly and soon.
    void expectQuickExit(const std::string& what) {
        ASSERT_TRUE(desktop->closeWindow());
        const auto closed = std::chrono::steady_clock::now();
        EXPECT_EQ(client->wait(20s), 0);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - closed;
        std::cout << "[ figures  ] closing the window to exit, " << what << ": " << took.count()
                  << " ms (goal: under 1000 ms)\n";
        EXPECT_LT(took, 5s) << "the client waited for the service";
        EXPECT_TRUE(inOrder(client->log(), {"SDL_AppQuit: Shutting down application (result: 1)",
                                            "SDL_AppQuit: Application shutdown complete"}));
    }
};

TEST_F(ShutdownE2eTest, ClosingTheWindowDoesNotWaitForAStalledService) {
    // Images stall from the start: the first page's thumbnails are in flight.
    startDemo({"--fault", "/images/*=delay:" + std::to_string(kStallMs)});
    startClient();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    ASSERT_TRUE(demo->waitForLog("Fault on /images/", 30s)) << "no thumbnail was requested";

    // Then every API route: a page's request and a sign-in are held too.
    stallRoute("/api/*");
    const std::size_t mark = demo->logSize();
    clickAndExpect(firstCard, "HttpClient::makeRequest: GET " + apiBase + "/api/v1/public/user/");
    ASSERT_TRUE(demo->waitForLog("Fault on /api/v1/public/user/", 30s, mark));
    clickAt(loginButton);
    settle();
    clickAt(emailField);
    ASSERT_TRUE(desktop->type("ada@orbalune.test"));
    clickAt(passwordField);
    ASSERT_TRUE(desktop->type("never-answered"));
    clickAndExpect(signInButton, "HttpClient::postJson: POST " + apiBase + "/api/v1/public/login/email");
    ASSERT_TRUE(demo->waitForLog("Fault on /api/v1/public/login/email", 30s, mark));
    desktop->screenshot("01-everything-stalled");
    expectQuickExit("thumbnails, a page and a sign-in stalled");
}

TEST_F(ShutdownE2eTest, ClosingTheWindowDoesNotWaitForAStalledChannel) {
    // Everything stalls from the start, the games list included.
    startDemo({"--fault", "/api/*=delay:" + std::to_string(kStallMs)});
    startClient();
    ASSERT_TRUE(demo->waitForLog("Fault on /api/v1/public/games", 30s));
    clickAt(loginButton);
    settle();
    const std::size_t mark = demo->logSize();
    clickAndExpect(browserSignInButton, "WebSocketClient::connect: Initiating WebSocket connection...");
    ASSERT_TRUE(demo->waitForLog("Fault on /api/v1/public/websocket", 30s, mark));
    desktop->screenshot("01-channel-stalled");
    expectQuickExit("the games list and the channel stalled");
}

}  // namespace
}  // namespace e2e
