// The client driven with the keyboard alone, end to end (fixture:
// ClientE2eFixture.h): search, filter and page in the grid, a card into its
// game, the Images tab, a picture at full size stepped through and closed,
// and back to the list as it was, with Escape and with Alt+Left.
#include "ClientE2eFixture.h"

#include "api/PublicAsset.h"
#include "network/HttpClient.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using namespace e2e;

namespace {

// Outside the client's window: the pointer hovers nothing there.
constexpr Spot outsideTheWindow{1300, 820};

class KeyboardE2eTest : public ClientE2eTest {
protected:
    void startKeyboardClient() {
        startClient();
        ASSERT_TRUE(client->waitForLog(answered(gamesUrl("page=1&page_size=20")), 30s));
        ASSERT_TRUE(desktop->moveTo(outsideTheWindow.x, outsideTheWindow.y));
    }

    void press(const std::string& key) { ASSERT_TRUE(desktop->key(key)) << key; }

    // Presses the key and waits for the request it leads to and its answer.
    void pressAndLoad(const std::string& key, const std::string& url) {
        const std::size_t mark = client->logSize();
        ASSERT_TRUE(desktop->key(key)) << key;
        ASSERT_TRUE(client->waitForLog("HttpClient::makeRequest: GET " + url + "\n", 30s, mark))
            << "after " << key << ", waiting for a request of " << url;
        ASSERT_TRUE(client->waitForLog(answered(url), 30s, mark)) << url;
    }

    void shot(const std::string& name) {
        settle();
        EXPECT_TRUE(desktop->screenshot(name));
    }

    // How often the client asked for the URL since the mark.
    int requestsSince(std::size_t mark, const std::string& url) const {
        const std::string log = client->log().substr(mark);
        const std::string line = "HttpClient::makeRequest: GET " + url + "\n";
        int count = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++count;
        }
        return count;
    }

    std::string gamesUrl(const std::string& query) const { return apiBase + "/api/v1/public/games?" + query; }

    // The overview path of a page's second card, as the service lists it, so
    // the test follows the catalogue's data rather than a name written here.
    std::string secondCardOverview(const std::string& pageUrl) const {
        httplib::SSLClient service("localhost", demoPort);
        service.set_ca_cert_path(caFile());
        const auto answer = service.Get(pageUrl.substr(apiBase.size()));
        EXPECT_TRUE(answer && answer->status == 200);
        if (!answer || answer->status != 200) return {};
        const auto games = nlohmann::json::parse(answer->body).at("data").at("games");
        EXPECT_GE(games.size(), 2u);
        if (games.size() < 2) return {};
        const auto card = games.at(1).get<api::PublicAsset>();
        const std::string& owner = !card.username.empty() ? card.username : card.userId;
        return "/api/v1/public/user/" + network::HttpClient::urlEncode(owner) + "/games/" +
               network::HttpClient::urlEncode(card.id);
    }
    static std::string answered(const std::string& url) {
        return "HttpClient::parseResponse: Request successful (URL: " + url + ")";
    }
};

TEST_F(KeyboardE2eTest, BrowsesIntoAGameAndBackWithTheKeyboardAlone) {
    startDemo();
    startKeyboardClient();
    shot("01-grid");

    // Tab enters the search field; the search, the type "game" and page 2
    // of the 28 matching games.
    // The field takes text from the frame after it is entered: the picture
    // rests first, as a person's eyes would.
    press("Tab");
    settle();
    ASSERT_TRUE(desktop->type("a"));
    pressAndLoad("Return", gamesUrl("page=1&page_size=20&search=a"));
    shot("02-search");
    press("Tab");
    press("space");
    shot("03-type-combo");
    press("Down");
    pressAndLoad("Return", gamesUrl("page=1&page_size=20&search=a&type=game"));
    shot("04-filtered");
    press("Tab");
    shot("05-next-focused");
    const std::string secondPage = gamesUrl("page=2&page_size=20&search=a&type=game");
    pressAndLoad("Return", secondPage);
    shot("06-page-2-previous-focused");

    // To the first card, the arrow to the second, Enter opens it.
    press("Tab");
    shot("07-first-card");
    press("Right");
    shot("08-second-card");
    const std::string game = apiBase + secondCardOverview(secondPage);
    pressAndLoad("Return", game);
    shot("09-overview");

    // The tab bar: Tab reaches the selected tab, the arrow the next one,
    // Space selects it.
    press("Tab");
    press("Right");
    press("space");
    shot("10-images-tab");

    // The first picture at full size, stepped through, closed.
    press("Tab");
    shot("11-first-thumbnail");
    press("Return");
    shot("12-full-size-1");
    press("Right");
    shot("13-full-size-2");
    press("Left");
    shot("14-full-size-1-again");
    press("Escape");
    shot("15-closed-to-the-thumbnail");

    // Escape goes back to the list as it was: one request for its page.
    std::size_t mark = client->logSize();
    pressAndLoad("Escape", secondPage);
    shot("16-back-on-the-card");
    EXPECT_EQ(requestsSince(mark, secondPage), 1);
    EXPECT_EQ(requestsSince(mark, game), 0);

    // The focus is back on the card: Enter opens it again, Alt+Left returns.
    pressAndLoad("Return", game);
    shot("17-overview-again");
    mark = client->logSize();
    pressAndLoad("alt+Left", secondPage);
    shot("18-back-with-alt-left");
    EXPECT_EQ(requestsSince(mark, secondPage), 1);
}

}  // namespace
