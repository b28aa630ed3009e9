// The test executables' main. Before any test runs it loads the system's GL
// and X11 libraries with RTLD_NODELETE: SDL and Mesa unload them when a test
// closes its window, and LeakSanitizer could then neither symbolise their own
// allocations nor match them against tests/sanitizers/lsan.supp.
#include <SDL3/SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

void pinGraphicsLibraries() {
    const char* libraries[] = {
        "libGL.so.1",       "libGLX.so.0",
        "libGLX_mesa.so.0", "libEGL.so.1",
        "libEGL_mesa.so.0", "libX11.so.6",
        "libXext.so.6",     "libXcursor.so.1",
        "libXi.so.6",       "libXrandr.so.2",
        "libXss.so.1",      "libXfixes.so.3",
        "libXrender.so.1",  "libxkbcommon.so.0",
        "libX11-xcb.so.1",  "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
    };
    for (const char* library : libraries) {
        dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
}

// The program keeps its window state and GUI layout in the user's
// configuration folder; tests (and the clients they start) keep theirs in a
// folder of the test process's own, removed at exit.
std::string configHome;

void useTemporaryConfigHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbalune-config-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    configHome = pattern;
    SDL_setenv_unsafe("XDG_CONFIG_HOME", configHome.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(configHome, ignored);
    });
}

// Run without a display (ctest from a text console, over ssh, in a
// container), the tests that open windows get an Xvfb server of this
// process's own, set up as tools/test.sh sets up its one (no key repeat),
// stopped at exit. With a display they use it.
pid_t ownDisplay = -1;

void startOwnDisplayIfThereIsNone() {
    const char* xvfb = "/usr/bin/Xvfb";
    if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr ||
        ::access(xvfb, X_OK) != 0) {
        return;
    }
    int ready[2];
    if (::pipe(ready) != 0) {
        return;
    }
    // Xvfb writes the display number it took to this descriptor once it
    // accepts clients.
    std::string fd = std::to_string(ready[1]);
    std::vector<std::string> args{xvfb,           "-displayfd", fd,    "-screen",  "0",
                                  "1600x1000x24", "-nolisten",  "tcp", "-noreset", "-r"};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&ownDisplay, xvfb, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    std::string number;
    char c = 0;
    while (spawned == 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(ready[0]);
    if (spawned != 0 || number.empty()) {
        ownDisplay = -1;
        return;
    }
    SDL_setenv_unsafe("DISPLAY", (":" + number).c_str(), 1);
    std::atexit([] {
        ::kill(ownDisplay, SIGTERM);
        ::waitpid(ownDisplay, nullptr, 0);
    });
}

}  // namespace

int main(int argc, char** argv) {
    pinGraphicsLibraries();
    useTemporaryConfigHome();
    // Listing the tests opens no window.
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    if (!listing) {
        startOwnDisplayIfThereIsNone();
    }
    // SDL creates its log lock on first use; create it here, before any test
    // starts a thread, rather than racing for it from two logging threads
    // (SDL's own atomics are invisible to ThreadSanitizer).
    SDL_GetLogPriority(SDL_LOG_CATEGORY_APPLICATION);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
