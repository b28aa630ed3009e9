// The test executables' main. Before any test runs it loads the system's GL
// and X11 libraries with RTLD_NODELETE: SDL and Mesa unload them when a test
// closes its window, and LeakSanitizer could then neither symbolise their own
// allocations nor match them against tests/sanitizers/lsan.supp.
#include <SDL3/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    pinGraphicsLibraries();
    useTemporaryConfigHome();
    // SDL creates its log lock on first use; create it here, before any test
    // starts a thread, rather than racing for it from two logging threads
    // (SDL's own atomics are invisible to ThreadSanitizer).
    SDL_GetLogPriority(SDL_LOG_CATEGORY_APPLICATION);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
