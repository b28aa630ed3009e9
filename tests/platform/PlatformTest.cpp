/*
 * Checks three platform helpers against real process state: the warnings they log, the directories
 * they create and the locale they set. The URL and locale tests walk a table of cases, with a
 * trace naming the case that failed. The tests change SDL's error text, the environment and the C
 * locale, which belong to the whole process, so the order of saving, changing and restoring
 * matters.
 */
#include "platform/Platform.h"

#include "support/LogCapture.h"
#include "support/TempDataHome.h"

#include <gtest/gtest.h>
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

TEST(PlatformTest, OpenUrlRefusesEmptyAndNonWebUrlsWithoutCallingSdl) {
    struct Case {
        const char* url;
        const char* line;
    };
    // The scheme is compared as a whole: "httpx" is refused although it begins with "http". The
    // plain path has no colon, so its scheme is reported as empty.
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
        // SDL keeps its last error until it is cleared, so a message left from earlier would fail
        // the final check of this loop.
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
    // Joining paths adds no separator at the end, so the expected string gets its slash by hand.
    EXPECT_EQ(first, (home.root() / "quorvex" / "orbalune").string() + "/");
    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::filesystem::is_directory(first));
}

// Whatever the environment names, the character type ends up UTF-8 and
// numbers keep the C locale's point.
TEST(PlatformTest, CharacterTypeIsUtf8AndNumbersStayC) {
    struct Case {
        const char* lcAll;  // null: unset
        const char* lang;
        const char* locale;
    };
    const Case cases[] = {
        {nullptr, nullptr, "C.UTF-8"},           // nothing set: the fallback
        {"C", nullptr, "C.UTF-8"},               // the C locale is no UTF-8
        {nullptr, "C.UTF-8", "C.UTF-8"},         // the user's, taken as it is
        {"no_SUCH.locale", nullptr, "C.UTF-8"},  // one that does not exist
    };
    // The process's own settings come back afterwards.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    // The values are copied because later setenv calls may invalidate the pointers getenv
    // returned. An unset variable is kept as nullopt, apart from one set to an empty string.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    auto setOrUnset = [](const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lcAll != nullptr ? c.lcAll : c.lang != nullptr ? c.lang : "(none)");
        setOrUnset("LC_ALL", c.lcAll);
        // LC_CTYPE outranks LANG, so a value inherited from the developer's shell would hide the
        // case's LANG.
        setOrUnset("LC_CTYPE", nullptr);
        setOrUnset("LANG", c.lang);
        // These checks are non-fatal, so a failing case still reaches the loop that restores the
        // environment.
        EXPECT_EQ(useUtf8CharacterType(), c.locale);
        EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8");
        // A null locale asks for the current setting without changing it.
        EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
        char number[16];
        std::snprintf(number, sizeof number, "%.1f", 0.5);
        EXPECT_STREQ(number, "0.5");
    }
    for (const auto& [name, value] : saved) {
        setOrUnset(name, value ? value->c_str() : nullptr);
    }
    // Restoring the variables does not touch the active locale, so the character type is put back
    // separately to "C", the locale a C program starts in.
    std::setlocale(LC_CTYPE, "C");
}
