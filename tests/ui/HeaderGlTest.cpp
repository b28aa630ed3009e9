// The bar itself in real GUI frames with a real image cache (and so an OpenGL
// context): "Login" or the avatar, name and menu arrow, the title centred, and
// what "Profile" and "Logout" do to the page stack.
#include "ui/Header.h"

#include "auth/AuthState.h"
#include "cache/ImageCache.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "network/WebSocketClient.h"
#include "network/WebSocketWorker.h"
#include "ui/GamesListPage.h"
#include "ui/IPage.h"
#include "ui/Router.h"

#include "support/DrawListProbe.h"
#include "support/GlTestContext.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/UiHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

class StubPage : public IPage {
public:
    explicit StubPage(std::string title) : title(std::move(title)) {}
    void update(float) override {}
    void render() override {}
    std::string getTitle() override { return title; }

private:
    std::string title;
};

class HeaderBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        router->push(std::make_unique<StubPage>("Game Overview"));
        // Like the application's frame: the bar with the top page's title, then the page.
        harness.drive([this](float) {
            IPage* page = router->currentPage();
            header.render(page != nullptr ? page->getTitle() : "Orbalune", width, 800);
            router->render(width, 800);
        });
        harness.frame(2);
    }

    void signIn(const std::string& name, const std::string& avatar) {
        authState->setAuthenticated({name, avatar, std::string("jwt")}, "jwt");
        harness.frame(2);
    }

    void chooseFromMenu(const std::string& item) {
        ASSERT_TRUE(harness.click("##UserMenu"));
        ASSERT_TRUE(header.isUserMenuOpen());
        ASSERT_TRUE(harness.click(item)) << harness.text();
        EXPECT_FALSE(header.isUserMenuOpen());
    }

    // The text drawn on the bar's second line (the title).
    std::optional<DrawnRect> titleBounds() const {
        const ImGuiStyle& style = ImGui::GetStyle();
        const float top = style.WindowPadding.y + ImGui::GetFontSize() + style.ItemSpacing.y;
        return boundsOfColour("Header", ImGui::GetColorU32(ImGuiCol_Text), top, top + ImGui::GetFontSize());
    }

    GlTestContext gl;
    TempDir cacheFolder;
    UiHarness harness;
    int width = 1280;
    std::shared_ptr<auth::AuthState> authState = std::make_shared<auth::AuthState>();
    std::shared_ptr<Router> router = std::make_shared<Router>();
    // Nobody answers on port 9: images stay placeholders, pages never load.
    std::shared_ptr<network::HttpClient> httpClient =
        std::make_shared<network::HttpClient>("https://127.0.0.1:9");
    std::shared_ptr<network::HttpWorker> httpWorker = std::make_shared<network::HttpWorker>(httpClient);
    std::shared_ptr<cache::ImageCache> imageCache =
        std::make_shared<cache::ImageCache>(nullptr, cacheFolder.path(), 16);
    std::shared_ptr<network::WebSocketClient> webSocketClient =
        std::make_shared<network::WebSocketClient>("wss://127.0.0.1:9/api/v1/public/websocket", "quorvex");
    network::WebSocketWorker webSocketWorker{webSocketClient};
    Header header{authState, imageCache, webSocketClient, &webSocketWorker, router, httpClient, httpWorker};
};

TEST_F(HeaderBarTest, SignedOutShowsOnlyLoginAndTheCentredTitle) {
    EXPECT_TRUE(harness.shows("Orbalune"));
    EXPECT_TRUE(harness.shows("Game Overview"));
    EXPECT_TRUE(harness.hasItem("Login"));
    EXPECT_FALSE(harness.hasItem("##UserMenu"));
    EXPECT_TRUE(imagesIn("Header").empty());

    const auto title = titleBounds();
    ASSERT_TRUE(title.has_value());
    const float titleWidth = ImGui::CalcTextSize("Game Overview").x;
    EXPECT_NEAR(title->min.x, (1280.0f - titleWidth) * 0.5f, 2.0f);

    const UiItem* login = harness.findItem("Login");
    ASSERT_NE(login, nullptr);
    EXPECT_NEAR(login->minX, 1280.0f - 200.0f, 1.0f);
}

TEST_F(HeaderBarTest, SignedInShowsAvatarOrGapThenNameAndArrow) {
    signIn("Ada Lovelace", "");
    EXPECT_FALSE(harness.hasItem("Login"));
    EXPECT_TRUE(harness.shows("Ada Lovelace"));
    EXPECT_TRUE(imagesIn("Header").empty());  // a 32 by 32 gap
    const UiItem* arrow = harness.findItem("##UserMenu");
    ASSERT_NE(arrow, nullptr);
    const float nameWidth = ImGui::CalcTextSize("Ada Lovelace").x;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    EXPECT_NEAR(arrow->minX, 1280.0f - 200.0f + 32.0f + spacing + nameWidth + spacing, 1.0f);

    // With an avatar that is still loading: the cache's placeholder at 32 by 32.
    signIn("Ada Lovelace", "https://127.0.0.1:9/ada.png");
    const auto images = imagesIn("Header");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].texture, imageCache->getPlaceholderTexture());
    EXPECT_NEAR(images[0].rect.min.x, 1280.0f - 200.0f, 0.5f);
    EXPECT_NEAR(images[0].rect.size().x, 32.0f, 0.5f);
    EXPECT_NEAR(images[0].rect.size().y, 32.0f, 0.5f);
}

TEST_F(HeaderBarTest, ArrowTogglesTheMenu) {
    signIn("Ada", "");
    EXPECT_FALSE(harness.hasItem("Profile"));
    ASSERT_TRUE(harness.click("##UserMenu"));
    EXPECT_TRUE(harness.hasItem("Profile"));
    EXPECT_TRUE(harness.hasItem("Logout"));
    ASSERT_TRUE(harness.click("##UserMenu"));
    EXPECT_FALSE(header.isUserMenuOpen());
    EXPECT_FALSE(harness.hasItem("Profile"));
}

TEST_F(HeaderBarTest, ProfilePushesAProfilePageEachTime) {
    signIn("Ada", "");
    chooseFromMenu("Profile");
    ASSERT_NE(router->currentPage(), nullptr);
    EXPECT_EQ(router->currentPage()->getTitle(), "Profile");
    harness.frame();
    EXPECT_TRUE(harness.shows("Profile"));  // the bar's title, and the page's name line

    chooseFromMenu("Profile");
    router->pop();
    ASSERT_NE(router->currentPage(), nullptr);
    EXPECT_EQ(router->currentPage()->getTitle(), "Profile");
    router->pop();
    ASSERT_NE(router->currentPage(), nullptr);
    EXPECT_EQ(router->currentPage()->getTitle(), "Game Overview");
}

TEST_F(HeaderBarTest, LogoutSignsOutAndLeavesOneFreshGamesList) {
    signIn("Ada", "");
    router->push(std::make_unique<StubPage>("Changelog"));
    LogCapture log;
    chooseFromMenu("Logout");

    EXPECT_FALSE(authState->isAuthenticated());
    EXPECT_EQ(authState->getUserProfile().displayName, "");
    EXPECT_TRUE(log.mentions("WebSocketClient::disconnect")) << log.dump();
    IPage* top = router->currentPage();
    ASSERT_NE(top, nullptr);
    EXPECT_NE(dynamic_cast<GamesListPage*>(top), nullptr);
    router->pop();
    EXPECT_EQ(router->currentPage(), nullptr);  // exactly one page was left

    harness.frame();
    EXPECT_TRUE(harness.hasItem("Login"));
    EXPECT_FALSE(harness.hasItem("##UserMenu"));
}

TEST_F(HeaderBarTest, EmptyStackShowsTheProductNameAsTitle) {
    router->clear();
    harness.frame();
    const auto title = titleBounds();
    ASSERT_TRUE(title.has_value());
    EXPECT_NEAR(title->min.x, (1280.0f - ImGui::CalcTextSize("Orbalune").x) * 0.5f, 2.0f);
}

}  // namespace
