/*
 * Pins down the two steps a saved window geometry goes through at startup: parsing JSON text, then
 * fitting the result onto the displays that exist. Parsing yields either a usable geometry or
 * nothing. Fitting always yields a size, and drops x and y together when the old place is no
 * longer usable.
 */
#include "app/WindowState.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowStateTest, ReadsOnlyWellFormedFiles) {
    const auto full =
        WindowState::parse(R"({"x": 40, "y": 30, "width": 1000, "height": 700, "maximized": true})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->x, 40);
    EXPECT_EQ(full->y, 30);
    EXPECT_EQ(full->width, 1000);
    EXPECT_EQ(full->height, 700);
    EXPECT_TRUE(full->maximized);

    // A position counts only as a pair: x is given here, but with y missing both come back empty.
    const auto noPosition = WindowState::parse(R"({"x": 40, "width": 1000, "height": 700})");
    ASSERT_TRUE(noPosition);
    EXPECT_FALSE(noPosition->x);
    EXPECT_FALSE(noPosition->y);
    EXPECT_FALSE(noPosition->maximized);

    // The last two widths are valid JSON numbers beyond a 32-bit int, so they must be refused, not
    // wrapped.
    for (const char* bad : {"", "[]", "{", R"({"width": 1000})", R"({"width": "1000", "height": 700})",
                            R"({"width": 0, "height": 700})", R"({"width": 1e12, "height": 700})",
                            R"({"width": 99999999999, "height": 700})"}) {
        EXPECT_FALSE(WindowState::parse(bad)) << bad;
    }
}

TEST(WindowStateTest, FitsSavedGeometryOntoTheDisplays) {
    const std::vector<SDL_Rect> one = {{0, 0, 1920, 1080}};
    const std::vector<SDL_Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
    struct Case {
        const char* what;
        WindowGeometry saved;
        std::vector<SDL_Rect> displays;
        std::optional<int> x;
        std::optional<int> y;
        int width;
        int height;
    };
    // Position and size are judged separately. With x 1900 on a display 1920 wide only 20 pixels
    // would show, so the position goes but 1280x800 stays. At y -500 the lower 300 pixels would
    // still show, yet the title bar would not, so that position goes too.
    const Case cases[] = {
        {"inside", {100, 80, 1280, 800, false}, one, 100, 80, 1280, 800},
        {"on the second display", {2200, 100, 1600, 1000, false}, two, 2200, 100, 1600, 1000},
        {"second display gone", {2200, 100, 1600, 1000, false}, one, std::nullopt, std::nullopt, 1600, 1000},
        {"title bar above the display",
         {100, -500, 1280, 800, false},
         one,
         std::nullopt,
         std::nullopt,
         1280,
         800},
        {"only a sliver visible", {1900, 100, 1280, 800, false}, one, std::nullopt, std::nullopt, 1280, 800},
        {"larger than the display", {0, 0, 5000, 3000, false}, one, 0, 0, 1920, 1080},
        {"below the minimum", {10, 10, 200, 100, false}, one, 10, 10, 800, 500},
        {"no displays", {10, 10, 1280, 800, false}, {}, std::nullopt, std::nullopt, 1280, 800},
    };
    for (const Case& c : cases) {
        const WindowGeometry fitted = WindowState::fitToDisplays(c.saved, c.displays);
        EXPECT_EQ(fitted.x, c.x) << c.what;
        EXPECT_EQ(fitted.y, c.y) << c.what;
        EXPECT_EQ(fitted.width, c.width) << c.what;
        EXPECT_EQ(fitted.height, c.height) << c.what;
    }
}

}  // namespace
