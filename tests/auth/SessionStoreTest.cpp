// The session kept between runs: what comes back, what does not (an expired
// token, files that are not ours), the file's mode and its removal, and the
// same against a real secret service (GNOME Keyring on a private D-Bus
// session bus, in a child process of this test program).
#include "auth/SessionStore.h"

#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using auth::SessionRestore;
using auth::SessionStore;
using Kind = SessionRestore::Kind;

namespace {

const std::string kSessionService = "https://api.test:8443";

std::string toBase64Url(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int size =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(size));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

// A token shaped like the service's, with the given claims.
std::string sessionToken(const std::string& claims) {
    return toBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + toBase64Url(claims) + ".c2lnbmF0dXJl";
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string unexpiredToken() {
    return sessionToken(R"({"sub":"u-1","exp":)" + std::to_string(secondsNow() + 3600) + "}");
}

auth::UserProfile keptProfile(const std::string& jwt,
                              const std::string& name = "Ada \xe6\x97\xa5\xe6\x9c\xac") {
    return auth::UserProfile(name, "https://cdn.test/ada.png", jwt);
}

bool present(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// Found on the PATH, as a shell would; empty when it is not there.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string selfPath() {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
}

// The shell lines that wait until `name` has an owner on the session bus.
std::string waitForBusName(const std::string& name) {
    return "for i in $(seq 1 200); do dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
           "org.freedesktop.DBus.NameHasOwner string:" +
           name + " 2>/dev/null | grep -q true && break; sleep 0.05; done; ";
}

// Runs the test `test` of this program again under dbus-run-session in a
// home of its own, once `startService` (shell words, run in the background)
// owns the secret service's name; the child knows itself by the variable
// `marker`, which holds that home. `extra` are the script's $1...
void runOnAPrivateBus(const std::string& marker, const std::string& startService, const std::string& test,
                      const std::vector<std::string>& extra = {}) {
    TempDir home;
    const std::string self = selfPath();
    ASSERT_FALSE(self.empty());
    const std::string script = startService + " & service=$!; " + waitForBusName("org.freedesktop.secrets") +
                               "\"$0\" --gtest_filter=" + test +
                               "; status=$?; kill $service; wait $service; exit $status";
    std::vector<std::string> arguments{"--", "sh", "-c", script, self};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ChildProcess child(findProgram("dbus-run-session"), arguments,
                       {{"HOME", home.path().string()},
                        {marker, home.path().string()},
                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
                       (home.path() / "child.log").string());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.log();
}

}  // namespace

TEST(SessionStoreTest, KeptSessionComesBackFromAFileOnlyItsOwnerCanRead) {
    TempDir folder;
    const std::string first = unexpiredToken();
    const std::string second =
        sessionToken(R"({"sub":"u-1","n":2,"exp":)" + std::to_string(secondsNow() + 60) + "}");
    LogCapture log;
    {
        SessionStore store(kSessionService, folder.path(), SessionStore::Backend::FileOnly);
        store.save(keptProfile(first));
        // A wide umask changes nothing: the file is the owner's alone.
        const mode_t previous = ::umask(0);
        store.save(keptProfile(second, "Grace"));
        ::umask(previous);
        struct stat info {};
        ASSERT_EQ(::stat(store.filePath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(present(store.filePath().string() + ".tmp"));
    }
    SessionStore next(kSessionService, folder.path(), SessionStore::Backend::FileOnly);
    const SessionRestore restored = next.load();
    ASSERT_EQ(restored.kind, Kind::Restored);
    EXPECT_EQ(restored.profile.displayName, "Grace");
    EXPECT_EQ(restored.profile.avatar, "https://cdn.test/ada.png");
    EXPECT_EQ(restored.profile.jwt, second);

    // Signing out leaves nothing behind.
    next.clear();
    EXPECT_FALSE(present(next.filePath()));
    EXPECT_EQ(next.load().kind, Kind::NoneStored);
    EXPECT_FALSE(log.mentions(first) || log.mentions(second)) << log.dump();
}

TEST(SessionStoreTest, TokenPastItsExpiryIsNotRestoredAndIsRemoved) {
    const std::int64_t now = 1'900'000'000;
    struct Case {
        const char* name;
        std::string jwt;
        Kind expected;
    };
    const std::vector<Case> cases = {
        {"expired an hour ago", sessionToken(R"({"exp":)" + std::to_string(now - 3600) + "}"), Kind::Expired},
        {"expires this second", sessionToken(R"({"exp":)" + std::to_string(now) + "}"), Kind::Expired},
        {"valid a second more", sessionToken(R"({"exp":)" + std::to_string(now + 1) + "}"), Kind::Restored},
        // Without a readable expiry the service decides when it is checked.
        {"no exp claim", sessionToken(R"({"sub":"u-1"})"), Kind::Restored},
        {"exp not a number", sessionToken(R"({"exp":"soon"})"), Kind::Restored},
        {"exp out of range", sessionToken(R"({"exp":1e300})"), Kind::Restored},
        {"payload not base64", "a.!!!.c", Kind::Restored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        SessionStore store(kSessionService, folder.path(), SessionStore::Backend::FileOnly);
        store.setClockForTesting(
            [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
        store.save(keptProfile(c.jwt));
        EXPECT_EQ(store.load().kind, c.expected);
        EXPECT_EQ(present(store.filePath()), c.expected == Kind::Restored);
    }
}

TEST(SessionStoreTest, FilesThatAreNotOneOfOurSessionsAreNotRestored) {
    const std::string jwt = unexpiredToken();
    struct Case {
        const char* name;
        std::string content;
        Kind expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", Kind::Unreadable},
        {"not JSON", "QUORVEX session", Kind::Unreadable},
        {"an array", "[]", Kind::Unreadable},
        {"token not a string",
         R"({"service":")" + kSessionService + R"(","jwt":7,"display_name":"A","avatar":""})",
         Kind::Unreadable},
        {"empty token", R"({"service":")" + kSessionService + R"(","jwt":"","display_name":"A","avatar":""})",
         Kind::Unreadable},
        {"another service's",
         R"({"service":"https://other.test","jwt":")" + jwt + R"(","display_name":"A","avatar":""})",
         Kind::Unreadable},
        {"token of 16 KiB and one byte",
         R"({"service":")" + kSessionService + R"(","jwt":")" + std::string(16 * 1024 + 1, 'a') +
             R"(","display_name":"A","avatar":""})",
         Kind::Unreadable},
        // Past the file's bound it is not even read.
        {"file of 64 KiB and one byte", std::string(64 * 1024 + 1, ' '), Kind::NoneStored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        SessionStore store(kSessionService, folder.path(), SessionStore::Backend::FileOnly);
        std::ofstream(store.filePath(), std::ios::binary) << c.content;
        EXPECT_EQ(store.load().kind, c.expected);
        if (c.expected == Kind::Unreadable) {
            EXPECT_FALSE(present(store.filePath()));
        }
    }
    // A link in the file's place is not followed.
    TempDir folder;
    SessionStore store(kSessionService, folder.path(), SessionStore::Backend::FileOnly);
    const auto target = folder.path() / "elsewhere";
    std::ofstream(target) << R"({"service":")" + kSessionService + R"(","jwt":")" + jwt +
                                 R"(","display_name":"A","avatar":""})";
    std::filesystem::create_symlink(target, store.filePath());
    EXPECT_EQ(store.load().kind, Kind::NoneStored);
}

TEST(SessionStoreTest, QueuedWorkRunsInOrderOffTheCallersThread) {
    TempDir folder;
    SessionStore store(kSessionService, folder.path(), SessionStore::Backend::FileOnly);
    const std::string jwt = unexpiredToken();
    store.saveLater(keptProfile(jwt));
    store.clearLater();
    store.saveLater(keptProfile(jwt, "Last"));
    SessionRestore restored;
    std::thread::id loadThread;
    store.loadLater([&](SessionRestore result) {
        restored = std::move(result);
        loadThread = std::this_thread::get_id();
    });
    store.waitUntilIdle();
    EXPECT_NE(loadThread, std::this_thread::get_id());
    ASSERT_EQ(restored.kind, Kind::Restored);
    EXPECT_EQ(restored.profile.displayName, "Last");
}

// Runs the part below in a child process on a private session bus with an
// unlocked keyring of its own; the child is this program, told so by the
// environment.
TEST(SessionSecretServiceTest, SessionIsKeptInTheKeyringAndNotInAFile) {
    const char* inChild = std::getenv("ORBALUNE_TEST_PRIVATE_KEYRING");
    if (inChild == nullptr) {
        for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"}) {
            if (findProgram(program).empty()) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        runOnAPrivateBus("ORBALUNE_TEST_PRIVATE_KEYRING",
                         "mkdir -p \"$HOME/data\" \"$HOME/run\" && chmod 700 \"$HOME/run\" && "
                         "export XDG_DATA_HOME=\"$HOME/data\" XDG_RUNTIME_DIR=\"$HOME/run\" && "
                         "printf 'orbalune-test' | gnome-keyring-daemon --foreground --unlock "
                         "--components=secrets >\"$HOME/keyring.log\" 2>&1",
                         "SessionSecretServiceTest.SessionIsKeptInTheKeyringAndNotInAFile");
        return;
    }

    const std::filesystem::path folder = std::filesystem::path(inChild) / "client";
    const std::string jwt = unexpiredToken();
    LogCapture log;
    {
        SessionStore store(kSessionService, folder);
        store.save(keptProfile(jwt));
        EXPECT_FALSE(present(store.filePath()));
    }
    SessionStore store(kSessionService, folder);
    SessionRestore restored = store.load();
    ASSERT_EQ(restored.kind, Kind::Restored) << log.dump();
    EXPECT_EQ(restored.profile.jwt, jwt);
    EXPECT_EQ(restored.profile.displayName, "Ada \xe6\x97\xa5\xe6\x9c\xac");
    // Another service's session is another item.
    EXPECT_EQ(SessionStore("https://other.test", folder).load().kind, Kind::NoneStored);

    store.clear();
    EXPECT_EQ(store.load().kind, Kind::NoneStored);
    EXPECT_FALSE(log.mentions(jwt)) << log.dump();
    EXPECT_FALSE(log.mentions("unavailable")) << log.dump();
}

// A secret service that takes the call and never answers (our own stand-in,
// a process of its own on a private session bus) holds the exit no longer
// than the store's wait, and the session kept before stays whole.
TEST(SessionSecretServiceTest, ExitDoesNotWaitLongForASecretServiceThatNeverAnswers) {
    const char* inChild = std::getenv("ORBALUNE_TEST_SILENT_SECRETS");
    if (inChild == nullptr) {
        for (const char* program : {"dbus-run-session", "dbus-send"}) {
            if (findProgram(program).empty()) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        runOnAPrivateBus("ORBALUNE_TEST_SILENT_SECRETS",
                         "\"$1\" --own org.freedesktop.secrets 0 0 silent >\"$HOME/silent.log\" 2>&1",
                         "SessionSecretServiceTest.ExitDoesNotWaitLongForASecretServiceThatNeverAnswers",
                         {testsupport::buildDir() + "/tests/orbalune-fake-portal"});
        return;
    }

    const std::filesystem::path folder = std::filesystem::path(inChild) / "client";
    const std::string before = unexpiredToken();
    SessionStore(kSessionService, folder, SessionStore::Backend::FileOnly)
        .save(keptProfile(before, "Before"));
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    {
        SessionStore store(kSessionService, folder);
        store.saveLater(keptProfile(unexpiredToken(), "After"));
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // D-Bus gives up on a call after 25 s; the store long before.
    EXPECT_LT(waited, std::chrono::seconds(15)) << log.dump();
    EXPECT_TRUE(log.mentions("The secret service has not answered")) << log.dump();
    const SessionRestore kept = SessionStore(kSessionService, folder, SessionStore::Backend::FileOnly).load();
    ASSERT_EQ(kept.kind, Kind::Restored) << log.dump();
    EXPECT_EQ(kept.profile.displayName, "Before");
    EXPECT_EQ(kept.profile.jwt, before);
}
