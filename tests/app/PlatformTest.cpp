/*
 * Checks which URLs openURL turns away, and where getCacheDirectory puts its folder, the latter
 * under a temporary XDG_DATA_HOME so that the real data directory stays untouched.
 */
#include "app/Platform.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

TEST(PlatformTest, OpenUrlRefusesEmptyAndNonWebUrlsWithoutCallingSdl) {
    struct Case {
        const char* url;
        const char* line;
    };
    // The httpx case would slip past a bare test for the prefix http; the plain path has no
    // scheme, so the log quotes an empty one.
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
        // SDL keeps its error string until it is cleared or replaced, so one left from earlier
        // would fail the last check of the loop.
        SDL_ClearError();
        EXPECT_FALSE(openURL(c.url));
        // Fatal, because the checks after it index the first line.
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].text, c.line);
        EXPECT_EQ(log.lines()[0].priority, SDL_LOG_PRIORITY_WARN);
        // SDL was not asked, so it set no error of its own.
        EXPECT_STREQ(SDL_GetError(), "");
    }
}

TEST(PlatformTest, CacheDirectoryIsStableAndCreated) {
    TempDir home;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards that pointer is
    // only tested for null, which tells an unset variable from an empty one.
    const std::string saved = previous ? previous : "";
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);

    const std::string first = getCacheDirectory();
    const std::string second = getCacheDirectory();

    if (previous) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(first, (home.path() / "quorvex" / "orbalune").string() + "/");
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::filesystem::is_directory(first));
}
