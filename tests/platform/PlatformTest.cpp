#include "platform/Platform.h"

#include "support/LogCapture.h"
#include "support/TempDataHome.h"

#include <gtest/gtest.h>

#include <filesystem>

TEST(PlatformTest, OpenUrlRefusesEmptyAndNonWebUrlsWithoutCallingSdl) {
    struct Case {
        const char* url;
        const char* line;
    };
    const Case cases[] = {
        {"", "openURL: Empty URL provided"},
        {"file:///etc/passwd", "openURL: Refused URL with unsupported scheme 'file'"},
        {"javascript:alert(1)", "openURL: Refused URL with unsupported scheme 'javascript'"},
        {"ftp://example.org/x", "openURL: Refused URL with unsupported scheme 'ftp'"},
        {"/usr/bin/xterm", "openURL: Refused URL with unsupported scheme ''"},
        {"httpx://example.org", "openURL: Refused URL with unsupported scheme 'httpx'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        SDL_ClearError();
        EXPECT_FALSE(openURL(c.url));
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].text, c.line);
        EXPECT_EQ(log.lines()[0].priority, SDL_LOG_PRIORITY_WARN);
        // SDL was not asked, so it set no error of its own.
        EXPECT_STREQ(SDL_GetError(), "");
    }
}

TEST(PlatformTest, CacheDirectoryIsStableAndCreated) {
    TempDataHome home;
    const std::string first = getCacheDirectory();
    const std::string second = getCacheDirectory();
    EXPECT_EQ(first, (home.root() / "quorvex" / "orbalune").string() + "/");
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::filesystem::is_directory(first));
}
