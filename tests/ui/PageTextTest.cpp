// Cutting long texts at a character boundary.
#include "ui/PageText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace {

TEST(PageTextTest, CutsBackOffToTheStartOfASplitCharacter) {
    // The character starts `before` bytes ahead of the cut and has `bytes`
    // bytes, so the cut at limit - 3 splits it unless before is 0.
    struct Case {
        std::size_t limit;
        const char* character;
        std::size_t before;
        std::size_t kept;  // bytes before "..."
    };
    const char* const two = "\xC3\xA9";           // é
    const char* const three = "\xE6\xB8\xB8";     // 游
    const char* const four = "\xF0\x9F\x8E\xAE";  // 🎮
    const Case cases[] = {
        {100, "a", 0, 97},   {100, two, 0, 97},    {100, two, 1, 96},   {100, three, 1, 96},
        {100, three, 2, 95}, {100, four, 1, 96},   {100, four, 3, 94},  {150, "a", 0, 147},
        {150, two, 1, 146},  {150, three, 2, 145}, {150, four, 2, 145}, {150, four, 0, 147},
    };
    for (const Case& c : cases) {
        const std::size_t cut = c.limit - 3;
        const std::string text = std::string(cut - c.before, 'a') + c.character + std::string(c.limit, 'b');
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.character << " " << c.before);
        const std::string result = cutText(text, c.limit);
        EXPECT_EQ(result, text.substr(0, c.kept) + "...");
        EXPECT_LE(result.size(), c.limit);
    }
}

// A cut never separates a letter from its marks or splits an emoji sequence:
// the whole cluster goes.
TEST(PageTextTest, CutsBackOffToTheStartOfAGraphemeCluster) {
    struct Case {
        const char* cluster;
        std::size_t into;  // bytes of the cluster before the cut
    };
    const Case cases[] = {
        {"a\u0351\u0352\u0353", 1},  // a and three marks
        {"a\u0351\u0352\u0353", 5},
        {"\u00E1", 1},                                                      // á
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 4},  // family
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 11},
        {"\U0001F1EF\U0001F1F5", 4},  // flag
        {"\u0915\u094D\u0937", 3},    // Devanagari k + virama
    };
    for (const Case& c : cases) {
        const std::string cluster = c.cluster;
        const std::string text = std::string(97 - c.into, 'a') + cluster + std::string(20, 'b');
        SCOPED_TRACE(testing::Message() << cluster << " " << c.into);
        const std::string result = cutText(text, 100);
        EXPECT_EQ(result, std::string(97 - c.into, 'a') + "...");
    }
}

TEST(PageTextTest, KeepsShortTextsAndCutsMalformedOnesByBytes) {
    EXPECT_EQ(cutText(std::string(100, 'a'), 100), std::string(100, 'a'));
    EXPECT_EQ(cutText(std::string(101, 'a'), 100), std::string(97, 'a') + "...");
    EXPECT_EQ(cutText(std::string(150, 'a'), 150), std::string(150, 'a'));
    // A run of continuation bytes has no character start within reach.
    const std::string stray(120, '\x80');
    EXPECT_EQ(cutText(stray, 100), std::string(97, '\x80') + "...");
    // An ASCII byte before stray continuation bytes stays.
    const std::string asciiThenStray = std::string(96, 'a') + "\x80\x80" + std::string(10, 'b');
    EXPECT_EQ(cutText(asciiThenStray, 100), asciiThenStray.substr(0, 97) + "...");
}

TEST(PageTextTest, DatesReadInTheLocalTimeZone) {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no daylight saving
    tzset();
    const std::pair<const char*, const char*> cases[] = {
        {"2024-02-13T12:40:00Z", "13 Feb 2024, 13:40"},
        {"2024-02-03T23:30:00.250Z", "4 Feb 2024, 00:30"},
        {"2024-02-13T12:40:00+02:00", "13 Feb 2024, 11:40"},
        {"2024-02-13T12:40:00-05:30", "13 Feb 2024, 19:10"},
        {"2024-02-13T12:40", "13 Feb 2024, 12:40"},
        {"2024-02-13", "13 Feb 2024"},
        {"", ""},
        {"yesterday", ""},
        {"2024-13-01", ""},
        {"2024-02-13T25:00:00Z", ""},
        {"2024-02-13T12:40:00+0200", ""},
        {"2024-02-13T12:40:00Zulu", ""},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(readableDate(raw), shown) << raw;
    }
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
