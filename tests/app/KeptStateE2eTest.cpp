// What outlives a run, end to end with the real client and the demo service:
// the session (signed in again without a dialog, a refused token signing out
// at start) and the catalogue (the grid from disk in the first frame while
// the service is down, with the offline banner, refreshed by itself when the
// service is back).
#include "ClientE2eFixture.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace e2e {

class KeptStateE2eTest : public ClientE2eTest {
protected:
    void closeClient() {
        ASSERT_TRUE(desktop->closeWindow());
        ASSERT_EQ(client->wait(20s), 0) << client->log();
    }

    std::filesystem::path sessionFile() const { return dataHome / "quorvex" / "orbalune" / "session"; }

    // The grid's layout line logged last: what its window shows now.
    std::string lastGridLayout() const {
        const std::string log = client->log();
        const std::size_t at = log.rfind("LayoutRecord: GamesListPage: ");
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at) + ";";
    }
};

TEST_F(KeptStateE2eTest, SessionAndCatalogueOutliveRestartsAndAnOutage) {
    const std::string email = "direct@orbalune.test";
    const std::string password = "direct-demo-1";
    startDemo();
    startClient();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    clickAt(loginButton);
    settle();
    // Each field takes the keys once the click into it has been drawn, as in
    // the other sign-in scenarios.
    clickAt(emailField);
    settle();
    ASSERT_TRUE(desktop->type(email));
    clickAt(passwordField);
    settle();
    ASSERT_TRUE(desktop->type(password));
    std::size_t mark = demo->logSize();
    clickAndExpect(signInButton, "HttpClient::postJson: POST " + apiBase + "/api/v1/public/login/email");
    ASSERT_TRUE(demo->waitForLog("GET /images/avatar-dana", 20s, mark));
    settle();
    desktop->screenshot("01-signed-in");
    closeClient();
    expectLogFreeOfSecrets({password});

    // Started again: signed in at once, the service agrees, no dialog.
    mark = demo->logSize();
    startClient();
    ASSERT_TRUE(
        client->waitForLog("AppIntegration::applySessionRestore: Signed in with the kept session", 30s));
    EXPECT_GE(spotOf(userMenuArrow).x, 0) << "the header shows the user";
    ASSERT_TRUE(demo->waitForLog("GET /api/v1/private/settings", 20s, mark));
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Not modified", 30s))
        << "the first page is asked for on the condition of the kept answer";
    settle();
    desktop->screenshot("02-signed-in-again");
    EXPECT_EQ(client->log().find("/api/v1/public/login/"), std::string::npos);
    closeClient();

    // The service is down: the kept grid is drawn at start, under the banner.
    stopDemo();
    startClient();
    ASSERT_TRUE(
        client->waitForLog("HttpWorker::processRequest: Service unreachable, showing the answer kept", 30s));
    ASSERT_TRUE(client->waitForLog("App::drawFrame: First frame drawn", 30s));
    // Read while the window was made (or handed on by the refused request).
    EXPECT_TRUE(inOrder(client->log(),
                        {"GamesListPage::render: First grid drawn", "App::drawFrame: First frame drawn"}))
        << "the kept grid was not in the first frame";
    ASSERT_TRUE(client->waitForLog(
        "AppIntegration::checkRestoredToken: The kept session could not be checked now", 30s));
    // The banner runs along the bottom of the window, over the grid's end.
    ASSERT_TRUE(client->waitForLog(" OfflineBanner ", 30s)) << client->log();
    settle();
    EXPECT_GE(spotOf(userMenuArrow).x, 0) << "still signed in while offline";
    const std::optional<Box> offlineCard = lastBoxOf(client->log(), firstCard.name);
    ASSERT_TRUE(offlineCard);
    EXPECT_NE(lastGridLayout().find(" OfflineBanner "), std::string::npos);
    desktop->screenshot("03-offline");

    // Back: the page refreshes by itself within the backoff, the banner goes
    // and the grid stays where it was.
    mark = client->logSize();
    startDemo();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Not modified", 70s, mark)) << client->log();
    settle();
    EXPECT_EQ(lastGridLayout().find(" OfflineBanner "), std::string::npos) << lastGridLayout();
    const std::optional<Box> onlineCard = lastBoxOf(client->log(), firstCard.name);
    ASSERT_TRUE(onlineCard);
    EXPECT_EQ(onlineCard->top, offlineCard->top);
    EXPECT_EQ(onlineCard->left, offlineCard->left);
    desktop->screenshot("04-back-online");
    closeClient();

    // A token the service refuses at start signs out: "Login" again.
    nlohmann::json kept;
    {
        std::ifstream in(sessionFile());
        ASSERT_TRUE(in) << "the session is kept in the data folder's file without a secret service";
        in >> kept;
    }
    kept["jwt"] = "not.a.token";
    std::ofstream(sessionFile(), std::ios::trunc) << kept.dump();
    startClient();
    ASSERT_TRUE(client->waitForLog(
        "AppIntegration::checkRestoredToken: The service no longer accepts the kept session", 30s));
    settle();
    const std::size_t refused = client->log().find("The service no longer accepts the kept session");
    EXPECT_TRUE(lastBoxOf(client->log(), loginButton.name, refused)) << "\"Login\" in the header again";
    desktop->screenshot("05-refused-shows-login");
    // The removal is done by the time the client has shut down.
    closeClient();
    EXPECT_FALSE(std::filesystem::exists(sessionFile()));
    expectLogFreeOfSecrets({password});
}

}  // namespace e2e
