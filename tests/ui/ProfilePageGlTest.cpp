/*
 * Draws the profile page in a real GL context and checks what ends up on screen: the text the
 * harness finds and the bounds of what is drawn in a given colour. The layout tests call show,
 * which gives harness and router one size and drives the page directly. The navigation test puts
 * pages on the router instead and feeds it clicks and keys. Expected positions come from the live
 * ImGui style, so they follow its padding.
 */
#include "ui/ProfilePage.h"

#include "auth/AuthState.h"
#include "cache/ImageCache.h"
#include "ui/Avatar.h"
#include "ui/Header.h"
#include "ui/IPage.h"
#include "ui/Router.h"
#include "ui/Theme.h"

#include "support/DrawListProbe.h"
#include "support/GlTestContext.h"
#include "support/TempDir.h"
#include "support/UiHarness.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Nobody signed in: a circle in the palette's placeholder tone; a name
// without a picture yet: its initials on the name's colour.
ImU32 placeholderColour() { return ImGui::GetColorU32(Theme::active().colours().placeholder); }
ImU32 initialsColour(const std::string& name) {
    return ImGui::GetColorU32(Theme::avatarColour(avatarSeed(name)));
}

// Members are destroyed in reverse order of declaration, so the page goes first and the GL context
// last. Keep a new member below whatever it uses.
class ProfilePageTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, which a failure in the constructor of
    // gl could not do by itself.
    void SetUp() override { ASSERT_TRUE(gl.ok()) << gl.error(); }

    // The router stores the size the application renders with.
    void show(int width, int height) {
        harness.setDisplaySize(width, height);
        // The tests that call show leave the router's stack empty, so this only stores the size;
        // the harness drives the page.
        router->render(width, height);
        harness.drivePage(page);
        // ImGui lays out some things from sizes measured in the frame before, so the checks look
        // at the second frame.
        harness.frame(2);
    }

    ImU32 disabledTextColour() const {
        return ImGui::GetColorU32(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    }

    GlTestContext gl;
    TempDir cacheFolder;
    UiHarness harness;
    std::shared_ptr<auth::AuthState> authState = std::make_shared<auth::AuthState>();
    std::shared_ptr<Router> router = std::make_shared<Router>();
    // No HTTP client: every download fails and the placeholder stays.
    std::shared_ptr<cache::ImageCache> imageCache =
        std::make_shared<cache::ImageCache>(nullptr, cacheFolder.path(), 16);
    ProfilePage page{authState, router, imageCache};
};

TEST_F(ProfilePageTest, SignedOutShowsAPlainCircleAndDisabledNoProfileData) {
    show(1280, 800);
    EXPECT_TRUE(harness.shows("No profile data")) << harness.text();
    EXPECT_EQ(page.getTitle(), "Profile");

    // The page window right below the bar, 1280 wide; the 300 by 400 block
    // is centred in its content region, the 128-pixel circle at the block's
    // top left.
    const ImVec2 padding = ImGui::GetStyle().WindowPadding;
    const float pageTop = Header::barHeight();
    // Both offsets count from the window's edge with no padding added back: with a padding of 8,
    // left is (1280 - 16 - 300) / 2 = 482.
    const float left = (1280.0f - 2 * padding.x - 300.0f) * 0.5f;
    const float top = (800.0f - pageTop - 2 * padding.y - 400.0f) * 0.5f;
    const auto circle = boundsOfColour("Profile", placeholderColour());
    ASSERT_TRUE(circle.has_value());
    EXPECT_NEAR(circle->min.x, left, 1.0f);
    EXPECT_NEAR(circle->max.x, left + 128.0f, 1.0f);
    EXPECT_NEAR(circle->min.y, pageTop + top, 1.0f);
    EXPECT_NEAR(circle->size().y, 128.0f, 1.5f);

    const auto text = boundsOfColour("Profile", disabledTextColour());
    ASSERT_TRUE(text.has_value());
    const float textWidth = ImGui::CalcTextSize("No profile data").x;
    EXPECT_NEAR(text->min.x, (300.0f - textWidth) * 0.5f + left, 2.0f);
    EXPECT_GT(text->min.y, circle->max.y);
    EXPECT_TRUE(imagesIn("Profile").empty());
}

TEST_F(ProfilePageTest, SignedInWithLoadingAvatarDrawsInitialsAndCentredName) {
    authState->setAuthenticated({"Ada Lovelace", "https://127.0.0.1:9/ada.png", std::nullopt}, "jwt");
    show(1280, 800);
    EXPECT_TRUE(harness.shows("Ada Lovelace"));
    EXPECT_FALSE(harness.shows("No profile data"));

    // No white square while the picture loads: the initials' circle.
    EXPECT_TRUE(imagesIn("Profile").empty());
    const auto circle = boundsOfColour("Profile", initialsColour("Ada Lovelace"));
    ASSERT_TRUE(circle.has_value());
    EXPECT_NEAR(circle->size().x, 128.0f, 1.5f);
    EXPECT_NEAR(circle->size().y, 128.0f, 1.5f);
    // The initials' circle takes the place of the placeholder and is not painted over it.
    EXPECT_FALSE(boundsOfColour("Profile", placeholderColour()).has_value());
}

TEST_F(ProfilePageTest, NarrowWindowKeepsAvatarAtPaddingAndShiftsNameLeft) {
    authState->setAuthenticated({"Grace", "", std::nullopt}, "jwt");
    show(250, 800);
    const ImVec2 padding = ImGui::GetStyle().WindowPadding;
    // The block is wider than the window: with a padding of 8, (250 - 16 - 300) / 2 = -33.
    const float left = (250.0f - 2 * padding.x - 300.0f) * 0.5f;  // negative
    ASSERT_LT(left, 0.0f);

    const auto circle = boundsOfColour("Profile", initialsColour("Grace"));
    ASSERT_TRUE(circle.has_value());
    // The avatar does not follow the negative offset, which would cut off its left side; it stops
    // at the padding.
    EXPECT_NEAR(circle->min.x, padding.x, 1.0f);

    // Below the avatar: "<- Back" above it is drawn in the text colour too.
    const auto name = boundsOfColour("Profile", ImGui::GetColorU32(ImGuiCol_Text), circle->max.y);
    ASSERT_TRUE(name.has_value());
    const float nameWidth = ImGui::CalcTextSize("Grace").x;
    // The name keeps the negative offset: if 40 pixels wide, it would start at 130 - 33 = 97.
    EXPECT_NEAR(name->min.x, (300.0f - nameWidth) * 0.5f + left, 2.0f);
}

TEST_F(ProfilePageTest, BackAndTheBackKeysReturnToThePageBelow) {
    class Below : public IPage {
    public:
        void update(float) override {}
        void render() override {}
        std::string getTitle() override { return "Below"; }
    };
    enum class Way { Button, Escape, Backspace, AltLeft, MouseBack };
    harness.driveRouter(*router);
    for (Way way : {Way::Button, Way::Escape, Way::Backspace, Way::AltLeft, Way::MouseBack}) {
        SCOPED_TRACE(static_cast<int>(way));
        router->clear();
        router->push(std::make_unique<Below>());
        router->push(std::make_unique<ProfilePage>(authState, router, imageCache));
        harness.frame(2);
        ASSERT_EQ(router->currentPage()->getTitle(), "Profile");
        ImGuiIO& io = ImGui::GetIO();
        switch (way) {
            case Way::Button:
                ASSERT_TRUE(harness.click("<- Back"));
                break;
            case Way::Escape:
                harness.pressKey(ImGuiKey_Escape);
                break;
            case Way::Backspace:
                harness.pressKey(ImGuiKey_Backspace);
                break;
            case Way::AltLeft:
                // Alt has to be held while the arrow is pressed, and let go afterwards so that it
                // does not carry over into the next way.
                io.AddKeyEvent(ImGuiMod_Alt, true);
                harness.pressKey(ImGuiKey_LeftArrow);
                io.AddKeyEvent(ImGuiMod_Alt, false);
                break;
            case Way::MouseBack:
                // Button 3 is the first of ImGui's extra mouse buttons. Press and release get a
                // frame each, so the page can see both.
                io.AddMouseButtonEvent(3, true);
                harness.frame();
                io.AddMouseButtonEvent(3, false);
                harness.frame();
                break;
        }
        // Exactly one page was popped: a second pop would have taken Below away too and left no
        // current page.
        EXPECT_EQ(router->currentPage()->getTitle(), "Below");
    }
}

TEST_F(ProfilePageTest, LongNameStaysInsideTheSmallestWindowAtALargeScale) {
    const std::string name = "Maximiliana Theodora Wilhelmina von Hohenzollern-Sigmaringen";
    authState->setAuthenticated({name, "", std::nullopt}, "jwt");
    ImGuiStyle& style = ImGui::GetStyle();
    // ScaleAllSizes covers paddings and spacings but not text, which FontScaleDpi scales. The
    // circle is then expected at 128 * 2 = 256 pixels.
    style.ScaleAllSizes(2.0f);
    style.FontScaleDpi = 2.0f;
    show(800, 500);
    const auto circle = boundsOfColour("Profile", initialsColour(name));
    ASSERT_TRUE(circle.has_value());
    EXPECT_NEAR(circle->size().x, 256.0f, 1.5f);
    const auto text = boundsOfColour("Profile", ImGui::GetColorU32(ImGuiCol_Text), circle->max.y);
    ASSERT_TRUE(text.has_value());
    EXPECT_GE(text->min.x, 0.0f);
    EXPECT_LE(text->max.x, 800.0f);
    // Staying inside the window is not enough: a late part of the name must still be shown.
    EXPECT_TRUE(harness.shows("Hohenzollern")) << harness.text();
}

}  // namespace
