// The real program, started as a child process under the test display.
#include "support/ChildProcess.h"
#include "support/DesktopDriver.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

using namespace std::chrono_literals;

namespace {

// A sanitizer build of the client cannot have its leaks checked here: SDL and
// Mesa unload the GL and X11 libraries at exit, so their allocations cannot be
// attributed. The in-process App tests run the same code under LeakSanitizer.
const std::pair<const std::string, std::optional<std::string>> noLeakCheck{"ASAN_OPTIONS", "detect_leaks=0"};

// Checks that the lines occur in the log in the given order; other text may stand between them.
// Each search starts after the place where the previous one matched, so a line found only earlier
// in the log counts as missing. An empty list gives true.
bool inOrder(const std::string& log, std::initializer_list<const char*> lines) {
    std::size_t from = 0;
    for (const char* line : lines) {
        const auto at = log.find(line, from);
        if (at == std::string::npos) {
            return false;
        }
        // One past the start of the match, so the same occurrence cannot serve twice: {"X", "X"}
        // holds for "aXbX" (found at 1, then searched from 2 and found at 3) but not for "aXb".
        from = at + 1;
    }
    return true;
}

}  // namespace

TEST(EntryGlTest, StartWithoutVideoDriverFailsWithStatusOne) {
    // Declared before the client, so it is destroyed after it: the folder holds the client's data
    // and log.
    TempDir data;
    ChildProcess client(
        testsupport::clientBinary(), {},
        {{"SDL_VIDEO_DRIVER", "no-such-driver"}, {"XDG_DATA_HOME", data.path().string()}, noLeakCheck},
        (data.path() / "client.log").string());
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.wait(20s), 1);
    // Taken after the wait, so that the shutdown lines are in it too.
    const std::string log = client.log();
    // Result 2 is SDL_APP_FAILURE, which SDL turns into exit status 1. SDL_AppQuit runs even when
    // SDL_AppInit has failed, hence the two shutdown lines at the end.
    EXPECT_TRUE(inOrder(log, {"App::initialize: SDL_InitSubSystem(SDL_INIT_VIDEO) failed: ",
                              "App::initialize: This may indicate missing graphics drivers or display issues",
                              "AppIntegration::initialize: Base App::initialize() failed",
                              "SDL_AppInit: AppIntegration::initialize() failed",
                              "SDL_AppQuit: Shutting down application (result: 2)",
                              "SDL_AppQuit: Application shutdown complete"}))
        << log;
    // The failure must stop the start before the components are set up.
    EXPECT_EQ(log.find("Initializing components"), std::string::npos);
}

TEST(EntryGlTest, QuitRequestEndsWithStatusZero) {
    TempDir data;
    ChildProcess client(testsupport::clientBinary(), {},
                        {{"XDG_DATA_HOME", data.path().string()}, noLeakCheck},
                        (data.path() / "client.log").string());
    ASSERT_TRUE(client.started());
    // The signal has to wait for this line: before SDL has installed its handler, SIGTERM would
    // kill the process instead of becoming an event.
    ASSERT_TRUE(client.waitForLog("SDL_AppInit: Application initialization successful", 30s)) << client.log();
    // SDL turns SIGTERM into a quit event.
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(20s), 0) << client.log();
    // Result 1 is SDL_APP_SUCCESS, which gives exit status 0.
    EXPECT_TRUE(inOrder(client.log(), {"SDL_AppQuit: Shutting down application (result: 1)",
                                       "SDL_AppQuit: Application shutdown complete"}))
        << client.log();
}

TEST(EntryGlTest, ClosingTheWindowEndsWithStatusZero) {
    TempDir data;
    ChildProcess client(testsupport::clientBinary(), {},
                        {{"XDG_DATA_HOME", data.path().string()}, noLeakCheck},
                        (data.path() / "client.log").string());
    ASSERT_TRUE(client.waitForLog("SDL_AppInit: Application initialization successful", 30s)) << client.log();
    DesktopDriver desktop((data.path() / "desktop").string());
    ASSERT_TRUE(desktop.findWindow("Orbalune", 20s));
    // Closing goes through the desktop, so the client gets the request as it would from a user,
    // without a signal.
    ASSERT_TRUE(desktop.closeWindow());
    EXPECT_EQ(client.wait(20s), 0) << client.log();
    EXPECT_TRUE(inOrder(client.log(), {"SDL_AppQuit: Shutting down application (result: 1)",
                                       "SDL_AppQuit: Application shutdown complete"}))
        << client.log();
}
