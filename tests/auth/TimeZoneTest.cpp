/*
 * Pins down how a time zone name is obtained and accepted: translated from a Windows name, checked
 * for shape, read below a system root, or chosen among account, local and suggested zones. The
 * string functions are driven by tables of input and expected output. The system lookup takes its
 * root as an argument, so the fixture gives it a private folder instead of the machine's own. An
 * empty string means "no zone" throughout.
 */
#include "auth/TimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A name without an entry gives an empty string, not a nearby guess. Expected names must match
// exactly, older aliases included: India maps to Asia/Calcutta, not Asia/Kolkata.
TEST(TimeZoneTest, WindowsKeyNamesMapToIanaNames) {
    struct Case {
        const char* windows;
        const char* iana;
    };
    const Case cases[] = {
        {"Pacific Standard Time", "America/Los_Angeles"},
        {"W. Europe Standard Time", "Europe/Berlin"},
        {"India Standard Time", "Asia/Calcutta"},
        {"UTC", "UTC"},
        {"UTC-11", "Pacific/Pago_Pago"},
        {"Fiji Standard Time", "Pacific/Fiji"},
        {"w. europe standard time", ""},  // case-sensitive
        {"Mid-Atlantic Standard Time", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(ianaFromWindowsTimeZone(c.windows), c.iana);
    }
}

// A name needs text on both sides of its first slash; UTC alone passes without one. The length
// limit is 64 bytes: "A/" plus 62 letters passes, one letter more fails.
TEST(TimeZoneTest, ShapeCheck) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"Europe/Berlin", true},
        {"UTC", true},
        {"America/Argentina/Buenos_Aires", true},
        {"Etc/GMT+5", true},
        {"GMT", false},
        {"Europe/", false},
        {"/Europe", false},
        {"/", false},
        {"Europe//Berlin", true},  // the first slash is inside the name
        {"Europe/../etc", false},
        {"Europe/New York", false},
        {"Europe\\Berlin", false},
        {"", false},
        {"A/" + std::string(62, 'b'), true},  // 64 bytes
        {"A/" + std::string(63, 'b'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidTimeZone(c.name), c.valid);
    }
}

// Empty means there is nothing to set. Otherwise the local zone goes before the suggested one, and
// each must pass the shape check: a local "GMT" is skipped in favour of Asia/Tokyo.
TEST(TimeZoneTest, ChoiceNeverReplacesAnAccountZone) {
    struct Case {
        const char* current;
        const char* local;
        const char* suggested;
        const char* chosen;
    };
    const Case cases[] = {
        {"America/Chicago", "Europe/Berlin", "Asia/Tokyo", ""},
        {"", "Europe/Berlin", "Asia/Tokyo", "Europe/Berlin"},
        {"", "", "Asia/Tokyo", "Asia/Tokyo"},
        {"", "GMT", "Asia/Tokyo", "Asia/Tokyo"},
        {"", "", "GMT", ""},
        {"", "", "", ""},
        {"", "UTC", "", "UTC"},
        {"", "Pacific/Pago_Pago", "", "Pacific/Pago_Pago"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + "|" + c.local + "|" + c.suggested);
        EXPECT_EQ(chooseTimeZone(c.current, c.local, c.suggested), c.chosen);
    }
}

class SystemZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orbalune-tz-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs the string's own writable
        // buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "etc");
    }
    void TearDown() override { fs::remove_all(root); }

    // The target need not exist, as a link only stores text.
    void linkLocaltime(const fs::path& target) { fs::create_symlink(target, root / "etc" / "localtime"); }
    void writeFile(const fs::path& relative, const std::string& content) {
        std::ofstream(root / relative, std::ios::binary) << content;
    }

    fs::path root;
};

// The zone is the link text after "zoneinfo/", minus a leading "posix/". The link outranks
// etc/timezone, whose Asia/Dubai would surface if the order were reversed.
TEST_F(SystemZoneTest, LocaltimeLinkBelowZoneinfoGivesTheZone) {
    struct Case {
        const char* target;
        const char* zone;
    };
    const Case cases[] = {
        {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
        {"../usr/share/zoneinfo/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
        {"/usr/share/zoneinfo/UTC", "UTC"},
        {"/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
        {"/var/db/timezone/zoneinfo/Australia/Hobart", "Australia/Hobart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // create_symlink throws if the name is taken, so the previous round's link goes first.
        fs::remove(root / "etc" / "localtime");
        linkLocaltime(c.target);
        writeFile("etc/timezone", "Asia/Dubai\n");
        EXPECT_EQ(ianaTimeZoneFromSystem(root), c.zone);
    }
}

TEST_F(SystemZoneTest, FallsBackToFirstLineOfTimezoneFile) {
    // A copied file rather than a link, and a link outside any zoneinfo folder.
    writeFile("etc/localtime", "TZif2...");
    // Only the first line counts, and its trailing space and carriage return are trimmed.
    writeFile("etc/timezone", "Europe/Paris \r\nsecond\n");
    EXPECT_EQ(ianaTimeZoneFromSystem(root), "Europe/Paris");

    fs::remove(root / "etc" / "localtime");
    linkLocaltime("/opt/zones/Berlin");
    EXPECT_EQ(ianaTimeZoneFromSystem(root), "Europe/Paris");
}

TEST_F(SystemZoneTest, NothingConfiguredGivesEmpty) {
    EXPECT_EQ(ianaTimeZoneFromSystem(root), "");
    // Nothing follows "zoneinfo/" here, and no etc/timezone exists to fall back on.
    linkLocaltime("/usr/share/zoneinfo/");
    EXPECT_EQ(ianaTimeZoneFromSystem(root), "");
}

TEST(TimeZoneTest, LocalZoneIsEmptyOrPassesTheShapeCheck) {
    const std::string zone = getLocalIanaTimeZone();
    EXPECT_TRUE(zone.empty() || isValidTimeZone(zone)) << zone;
}

}  // namespace
