/*
 * Tests the device token file from both sides: raw bytes are put in place and read through the
 * code under test, and tokens are saved through it and inspected as raw bytes. Reading gives the
 * token or an empty string, with a warning when the content is refused. Saving replaces the file
 * as a whole or leaves what was there.
 */
#include "auth/DeviceToken.h"

#include "support/LogCapture.h"
#include "support/TempDataHome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh data home. The raw helpers go around the token functions, so an error
// made alike in saving and reading cannot hide itself.
class DeviceTokenTest : public ::testing::Test {
protected:
    // Opening the stream truncates the file, so each case in a table replaces the one before.
    void writeRaw(const std::string& content) {
        fs::create_directories(home.dataFolder());
        std::ofstream out(tokenFile(), std::ios::binary);
        out << content;
    }
    std::string readRaw() {
        std::ifstream in(tokenFile(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }
    fs::path tokenFile() const { return home.dataFolder() / "device_token"; }

    TempDataHome home;
};

TEST_F(DeviceTokenTest, PathIsDataFolderPlusFileName) {
    EXPECT_EQ(fs::path(getDeviceTokenPath()), tokenFile());
}

// One final newline ends the line, then returns and spaces are cut from its end: "abc \r\n" gives
// "abc". Tabs and leading blanks belong to the token.
TEST_F(DeviceTokenTest, ReadKeepsTheLineWithoutTrailingReturnsAndSpaces) {
    struct Case {
        const char* content;
        const char* expected;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"abc\r \r", "abc"},
        {"   ", ""},
        {"", ""},
        {"\tlead ing", "\tlead ing"},
        {"tab\t", "tab\t"},
        {"abc \r\n", "abc"},
        {"abc\n", "abc"},
        {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeRaw(c.content);
        LogCapture log;
        EXPECT_EQ(readDeviceToken(), c.expected);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

// The last case is one line of valid text and is refused for its length alone.
TEST_F(DeviceTokenTest, UnreadableFileIsNoTokenWithAWarning) {
    const std::string cases[] = {
        "abc \r\nsecond line",  // more than one line
        "\nafter empty line",
        "abc\n\n",
        "bad\xff",  // not UTF-8
        "\x80",
        "\xc0\xaf",          // overlong
        "\xed\xa0\x80",      // surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xe2\x82",          // cut short
        std::string(20000, 'a'),
    };
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.substr(0, 20));
        writeRaw(content);
        LogCapture log;
        EXPECT_EQ(readDeviceToken(), "");
        EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN,
                                 "readDeviceToken: the device token file is not a single line of UTF-8 "
                                 "text; signing in without it"))
            << log.dump();
    }
}

TEST_F(DeviceTokenTest, MissingFileReadsAsNoToken) { EXPECT_EQ(readDeviceToken(), ""); }

// The second token is shorter on purpose: writing over the old bytes in place would leave
// "shorth-longer-first-token".
TEST_F(DeviceTokenTest, SaveReplacesWholeFileOwnerOnlyWithoutLineEnding) {
    saveDeviceToken("a-much-longer-first-token");
    saveDeviceToken("short");
    EXPECT_EQ(readRaw(), "short");
    EXPECT_EQ(readDeviceToken(), "short");

    struct stat info {};
    ASSERT_EQ(stat(tokenFile().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Nothing but the token file is left behind by the replacing write.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(home.dataFolder())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(DeviceTokenTest, EmptyTokenLeavesExistingFileUntouched) {
    saveDeviceToken("kept");
    saveDeviceToken("");
    EXPECT_EQ(readRaw(), "kept");
}

TEST_F(DeviceTokenTest, UnwritableLocationWarnsAndKeepsNoPartialFile) {
    // A folder where the file should be: the final rename cannot replace it.
    fs::create_directories(tokenFile());
    LogCapture log;
    saveDeviceToken("secret-device-token");
    EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN, "saveDeviceToken: could not store the device token"))
        << log.dump();
    // The failed save must not put the token into the log.
    EXPECT_FALSE(log.mentions("secret-device-token"));
    int entries = 0;
    // The only entry left is the blocking folder, so the failed save has removed its temporary
    // file.
    for (const auto& entry : fs::directory_iterator(home.dataFolder())) {
        EXPECT_EQ(entry.path(), tokenFile());
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(readDeviceToken(), "");
}

}  // namespace
