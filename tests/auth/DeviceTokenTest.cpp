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

class DeviceTokenTest : public ::testing::Test {
protected:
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

TEST_F(DeviceTokenTest, ReadKeepsFirstLineWithoutTrailingReturnsAndSpaces) {
    struct Case {
        const char* content;
        const char* expected;
    };
    const Case cases[] = {
        {"abc", "abc"}, {"abc \r\nsecond line", "abc"}, {"abc\r \r", "abc"}, {"   ", ""},
        {"", ""},       {"\tlead ing", "\tlead ing"},   {"tab\t", "tab\t"},  {"\nafter empty line", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeRaw(c.content);
        EXPECT_EQ(readDeviceToken(), c.expected);
    }
}

TEST_F(DeviceTokenTest, MissingFileReadsAsNoToken) { EXPECT_EQ(readDeviceToken(), ""); }

TEST_F(DeviceTokenTest, SaveReplacesWholeFileOwnerOnlyWithoutLineEnding) {
    saveDeviceToken("a-much-longer-first-token");
    saveDeviceToken("short");
    EXPECT_EQ(readRaw(), "short");
    EXPECT_EQ(readDeviceToken(), "short");

    struct stat info {};
    ASSERT_EQ(stat(tokenFile().c_str(), &info), 0);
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
    EXPECT_FALSE(log.mentions("secret-device-token"));
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(home.dataFolder())) {
        EXPECT_EQ(entry.path(), tokenFile());
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(readDeviceToken(), "");
}

}  // namespace
