// The bar itself in real GUI frames with a real image cache (and so an OpenGL
// context): "Login" or the avatar, name and menu arrow in one row that fits at
// every content scale, the title centred, the user menu popup, and what
// "Profile" and "Logout" do to the page stack.
#include "ui/Avatar.h"
#include "ui/Header.h"
#include "ui/Theme.h"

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
#include <imgui_internal.h>

#include <algorithm>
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
            barHeight = Header::barHeight();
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

    // Where the bar drew the initials' circle for `name`.
    static std::optional<DrawnRect> avatarCircle(const std::string& name) {
        return boundsOfColour("Header", ImGui::GetColorU32(Theme::avatarColour(avatarSeed(name))));
    }

    // The bounds of the text the bar drew between two x positions (the row
    // holds the brand, the title and the name, all in the text colour).
    std::optional<DrawnRect> textBetween(float minX, float maxX) const {
        ImGuiWindow* bar = ImGui::FindWindowByName("Header");
        if (bar == nullptr) {
            return std::nullopt;
        }
        const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
        std::optional<DrawnRect> bounds;
        for (const ImDrawVert& vertex : bar->DrawList->VtxBuffer) {
            if (vertex.col != colour || vertex.pos.x < minX || vertex.pos.x > maxX) {
                continue;
            }
            if (!bounds) {
                bounds = DrawnRect{vertex.pos, vertex.pos};
            }
            bounds->min =
                ImVec2(std::min(bounds->min.x, vertex.pos.x), std::min(bounds->min.y, vertex.pos.y));
            bounds->max =
                ImVec2(std::max(bounds->max.x, vertex.pos.x), std::max(bounds->max.y, vertex.pos.y));
        }
        return bounds;
    }

    // The title: the text right of the brand and left of the user area.
    std::optional<DrawnRect> titleBounds(float userAreaLeft) const {
        const float brandRight = 20.0f * ImGui::GetStyle().FontScaleDpi + ImGui::CalcTextSize("Orbalune").x;
        return textBetween(brandRight + 1.0f, userAreaLeft - 1.0f);
    }

    // Scales every size and the font as the application does for a display's content scale.
    void setContentScale(float scale) {
        ImGuiStyle& style = ImGui::GetStyle();
        style = ImGuiStyle();
        ImGui::StyleColorsDark();
        style.ScaleAllSizes(scale);
        style.FontScaleDpi = scale;
        harness.frame(2);
    }

    // Wholly inside the window and the bar.
    void expectInsideBar(float minX, float minY, float maxX, float maxY, const char* what) const {
        EXPECT_GE(minX, 0.0f) << what;
        EXPECT_GE(minY, 0.0f) << what;
        EXPECT_LE(maxX, static_cast<float>(width)) << what;
        EXPECT_LE(maxY, barHeight) << what;
        // Centred in the row.
        EXPECT_NEAR((minY + maxY) * 0.5f, barHeight * 0.5f, 1.5f) << what;
    }

    GlTestContext gl;
    TempDir cacheFolder;
    UiHarness harness;
    int width = 1280;
    float barHeight = 0.0f;  // as the bar reported it in the last frame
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

    const UiItem* login = harness.findItem("Login");
    ASSERT_NE(login, nullptr);
    EXPECT_NEAR(login->maxX, 1280.0f - 20.0f, 1.0f);
    expectInsideBar(login->minX, login->minY, login->maxX, login->maxY, "Login");

    const auto title = titleBounds(login->minX);
    ASSERT_TRUE(title.has_value());
    const float titleWidth = ImGui::CalcTextSize("Game Overview").x;
    EXPECT_NEAR(title->min.x, (1280.0f - titleWidth) * 0.5f, 2.0f);
    EXPECT_NEAR((title->min.y + title->max.y) * 0.5f, barHeight * 0.5f, 2.0f);

    // One row: the bar is as tall as the avatar plus the window's padding.
    ImGuiWindow* bar = ImGui::FindWindowByName("Header");
    ASSERT_NE(bar, nullptr);
    EXPECT_FLOAT_EQ(bar->Size.y, barHeight);
    EXPECT_FLOAT_EQ(barHeight, 32.0f + 2.0f * ImGui::GetStyle().WindowPadding.y);
}

TEST_F(HeaderBarTest, SignedInShowsAvatarOrGapThenNameAndArrow) {
    signIn("Ada Lovelace", "");
    EXPECT_FALSE(harness.hasItem("Login"));
    EXPECT_TRUE(harness.shows("Ada Lovelace"));
    EXPECT_TRUE(imagesIn("Header").empty());  // a 32 by 32 gap
    const UiItem* arrow = harness.findItem("##UserMenu");
    ASSERT_NE(arrow, nullptr);
    EXPECT_NEAR(arrow->maxX, 1280.0f - 20.0f, 1.0f);
    const float nameWidth = ImGui::CalcTextSize("Ada Lovelace").x;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const auto name = textBetween(arrow->minX - spacing - nameWidth - 1.0f, arrow->minX - 1.0f);
    ASSERT_TRUE(name.has_value());
    EXPECT_NEAR(name->max.x, arrow->minX - spacing, 2.0f);

    // With an avatar that is still loading: no white square, the initials on
    // the name's colour at 32 by 32.
    signIn("Ada Lovelace", "https://127.0.0.1:9/ada.png");
    EXPECT_TRUE(imagesIn("Header").empty());
    const auto initials = avatarCircle("Ada Lovelace");
    ASSERT_TRUE(initials.has_value());
    EXPECT_NEAR(initials->min.x, arrow->minX - spacing - nameWidth - spacing - 32.0f, 1.5f);
    EXPECT_NEAR(initials->size().x, 32.0f, 1.5f);
    EXPECT_NEAR(initials->size().y, 32.0f, 1.5f);
    expectInsideBar(initials->min.x, initials->min.y, initials->max.x, initials->max.y, "avatar");
}

TEST_F(HeaderBarTest, EverythingFitsInTheBarAtEveryContentScale) {
    const std::string longName(60, 'W');  // wide letters, no spaces
    struct Case {
        float scale;
        std::string name;
    };
    std::vector<Case> cases;
    for (float scale : {1.0f, 1.5f, 2.0f}) {
        cases.push_back({scale, "Ada Lovelace"});
        cases.push_back({scale, longName});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + ", name of " + std::to_string(c.name.size()));
        authState->logout();
        setContentScale(c.scale);
        EXPECT_NEAR(barHeight, (32.0f + 2.0f * 8.0f) * c.scale, 1.0f);
        const UiItem* login = harness.findItem("Login");
        ASSERT_NE(login, nullptr);
        expectInsideBar(login->minX, login->minY, login->maxX, login->maxY, "Login");

        signIn(c.name, "https://127.0.0.1:9/ada.png");
        const UiItem* arrow = harness.findItem("##UserMenu");
        ASSERT_NE(arrow, nullptr);
        expectInsideBar(arrow->minX, arrow->minY, arrow->maxX, arrow->maxY, "arrow");
        const auto circle = avatarCircle(c.name);
        ASSERT_TRUE(circle.has_value());
        const DrawnRect avatar = *circle;
        EXPECT_NEAR(avatar.size().x, 32.0f * c.scale, 1.5f);
        expectInsideBar(avatar.min.x, avatar.min.y, avatar.max.x, avatar.max.y, "avatar");
        const auto name = textBetween(avatar.max.x + 1.0f, arrow->minX - 1.0f);
        ASSERT_TRUE(name.has_value());
        EXPECT_GE(name->min.y, 0.0f);
        EXPECT_LE(name->max.y, barHeight);
        const auto title = titleBounds(avatar.min.x);
        ASSERT_TRUE(title.has_value());
        EXPECT_LT(title->max.x, avatar.min.x);  // the user area keeps clear of the title
        // A name too long for the space is cut, and says so.
        if (c.name == longName && c.scale == 2.0f) {
            EXPECT_FALSE(harness.shows(c.name));
        }
        if (!harness.shows(c.name)) {
            EXPECT_TRUE(harness.shows("WWW...")) << harness.text();
        }
        EXPECT_TRUE(harness.shows("Ada Lovelace") || c.name != "Ada Lovelace");
        // The menu still opens from the arrow.
        ASSERT_TRUE(harness.click("##UserMenu"));
        EXPECT_TRUE(harness.hasItem("Logout"));
        harness.pressKey(ImGuiKey_Escape);
        EXPECT_FALSE(header.isUserMenuOpen());
    }
}

TEST_F(HeaderBarTest, LongTitleKeepsClearOfTheBrandAndTheUserAreaInANarrowBar) {
    const std::string longTitle = "Game: Starfall Odyssey and the Long Voyage Home";
    router->push(std::make_unique<StubPage>(longTitle));
    width = 800;
    harness.setDisplaySize(800, 800);
    struct Case {
        float scale;
        bool signedIn;
        bool cut;
    };
    const Case cases[] = {{1.0f, false, false}, {1.0f, true, false}, {2.0f, false, true}, {2.0f, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + (c.signedIn ? ", signed in" : ", signed out"));
        authState->logout();
        setContentScale(c.scale);
        if (c.signedIn) {
            signIn("Ada Lovelace", "https://127.0.0.1:9/ada.png");
        }
        // The user area starts at "Login" or the avatar.
        float userAreaLeft = 0.0f;
        if (c.signedIn) {
            const auto circle = avatarCircle("Ada Lovelace");
            ASSERT_TRUE(circle.has_value());
            userAreaLeft = circle->min.x;
        } else {
            const UiItem* login = harness.findItem("Login");
            ASSERT_NE(login, nullptr);
            userAreaLeft = login->minX;
        }
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        const float brandRight = 20.0f * c.scale + ImGui::CalcTextSize("Orbalune").x;
        // Glyph quads reach a little past the text's advance: the title keeps
        // most of an item spacing clear of its neighbours.
        const auto title = textBetween(brandRight + 0.5f * spacing + 1.0f, userAreaLeft - 1.0f);
        ASSERT_TRUE(title.has_value());
        EXPECT_GE(title->min.x, brandRight + 0.75f * spacing);
        EXPECT_LE(title->max.x, userAreaLeft - 0.75f * spacing);
        EXPECT_EQ(harness.shows(longTitle), !c.cut) << harness.text();
        if (c.cut) {
            EXPECT_TRUE(harness.shows("Game: S") && harness.shows("...")) << harness.text();
        }
    }
}

TEST_F(HeaderBarTest, SignInDialogFitsTheSmallestWindowAtEveryScale) {
    width = 800;
    harness.setDisplaySize(800, 500);
    // The largest scale first: the dialog keeps the size it first had.
    for (float scale : {2.0f, 1.5f, 1.0f}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        setContentScale(scale);
        ASSERT_TRUE(harness.click("Login"));
        harness.frame(2);
        ImVec2 min;
        ImVec2 max;
        ASSERT_TRUE(harness.findWindow("Sign in", &min, &max));
        EXPECT_GE(min.x, 0.0f);
        EXPECT_GE(min.y, 0.0f);
        EXPECT_LE(max.x, 800.0f);
        EXPECT_LE(max.y, 500.0f);
        for (const char* label : {"Email", "Password", "Sign in with browser", "Cancel"}) {
            const UiItem* item = harness.findItem(label);
            ASSERT_NE(item, nullptr) << label;
            EXPECT_LE(item->maxX, max.x) << label;
            EXPECT_LE(item->maxY, max.y) << label;
        }
        ASSERT_TRUE(harness.click("Cancel"));
        harness.frame();
        EXPECT_FALSE(header.isSignInOpen());
    }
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

    // A click anywhere else, or Escape, closes it too; nothing is chosen.
    ASSERT_TRUE(harness.click("##UserMenu"));
    ASSERT_TRUE(header.isUserMenuOpen());
    harness.clickAt(ImVec2(300.0f, 500.0f));
    EXPECT_FALSE(header.isUserMenuOpen());
    EXPECT_FALSE(harness.hasItem("Profile"));
    ASSERT_TRUE(harness.click("##UserMenu"));
    ASSERT_TRUE(header.isUserMenuOpen());
    harness.pressKey(ImGuiKey_Escape);
    EXPECT_FALSE(header.isUserMenuOpen());
    EXPECT_FALSE(harness.hasItem("Logout"));
    EXPECT_TRUE(authState->isAuthenticated());
    ASSERT_NE(router->currentPage(), nullptr);
    EXPECT_EQ(router->currentPage()->getTitle(), "Game Overview");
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
    const UiItem* login = harness.findItem("Login");
    ASSERT_NE(login, nullptr);
    const auto title = titleBounds(login->minX);
    ASSERT_TRUE(title.has_value());
    EXPECT_NEAR(title->min.x, (1280.0f - ImGui::CalcTextSize("Orbalune").x) * 0.5f, 2.0f);
}

}  // namespace
