// Process entry: the command line first (help, version and refused settings
// never open a window), then SDL's application callbacks around the one
// AppIntegration.
#define SDL_MAIN_HANDLED 1
#include <SDL3/SDL.h>
#include <SDL3/SDL_main.h>
#include <SDL3_image/SDL_image.h>
#include <httplib.h>
#include <imgui.h>
#include <libwebsockets.h>
#include <openssl/crypto.h>

#include "app/AppIntegration.h"
#include "platform/BuildSettings.h"
#include "platform/Platform.h"
#include "platform/RunSettings.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Used only by SDL_AppInit's failure paths to find the object to delete.
AppIntegration* appInstance = nullptr;
// The settings main() parsed, for SDL_AppInit.
platform::RunSettings runSettings;
// The character type locale main() set, for the start-up log.
std::string characterType;

std::string sdlVersion(int version) {
    return std::to_string(SDL_VERSIONNUM_MAJOR(version)) + "." +
           std::to_string(SDL_VERSIONNUM_MINOR(version)) + "." +
           std::to_string(SDL_VERSIONNUM_MICRO(version));
}

// Debian's library reports "4.1.6-" (its version with an empty build
// suffix); the dash says nothing.
std::string webSocketsVersion() {
    std::string version = lws_get_library_version();
    while (!version.empty() && (version.back() == '-' || version.back() == ' ')) {
        version.pop_back();
    }
    return version;
}

void printVersion() {
    std::printf("%s %s\n", buildsettings::programName, buildsettings::version);
    std::printf("SDL %s\n", sdlVersion(SDL_GetVersion()).c_str());
    std::string drivers;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        drivers += std::string(drivers.empty() ? "" : " ") + SDL_GetVideoDriver(i);
    }
    std::printf("SDL video drivers: %s\n", drivers.c_str());
    std::printf("SDL_image %s\n", sdlVersion(IMG_Version()).c_str());
    std::printf("Dear ImGui %s\n", IMGUI_VERSION);
    std::printf("cpp-httplib %s\n", CPPHTTPLIB_VERSION);
    std::printf("libwebsockets %s\n", webSocketsVersion().c_str());
    std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
}

}  // namespace

SDL_AppResult SDL_AppInit(void** appstate, int, char**);
SDL_AppResult SDL_AppIterate(void* appstate);
SDL_AppResult SDL_AppEvent(void* appstate, SDL_Event* event);
void SDL_AppQuit(void* appstate, SDL_AppResult result);

int main(int argc, char** argv) {
#ifdef M_MMAP_THRESHOLD
    // Decoded images are large and short-lived: made on the loader's threads,
    // freed on this one once uploaded. After such a free glibc raises its
    // threshold for mapping memory and serves the next ones from its arenas,
    // which keep it; with the threshold fixed every large buffer goes back to
    // the system when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const platform::CommandLine line = platform::parseCommandLine(
        arguments,
        [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value != nullptr ? value : "");
        },
        platform::buildDefaults());
    switch (line.action) {
        case platform::CommandLine::Action::Help:
            std::fputs(platform::usageText(buildsettings::programName).c_str(), stdout);
            return 0;
        case platform::CommandLine::Action::Version:
            printVersion();
            return 0;
        case platform::CommandLine::Action::Refuse:
            std::fprintf(stderr, "%s: %s\n", buildsettings::programName, line.error.c_str());
            std::fprintf(stderr, "Try '%s --help' for more information.\n", buildsettings::programName);
            return 2;
        case platform::CommandLine::Action::Run:
            break;
    }
    runSettings = line.settings;
    // Before any thread or connection: a peer that closes mid-write must not
    // end the program.
    ignoreBrokenPipeSignal();
    // Before SDL opens the display: the window title is converted through it.
    characterType = useUtf8CharacterType();
    return SDL_EnterAppMainCallbacks(argc, argv, SDL_AppInit, SDL_AppIterate, SDL_AppEvent, SDL_AppQuit);
}

SDL_AppResult SDL_AppInit(void** appstate, int, char**) {
    logInfo("SDL_AppInit: Starting application initialization");
    logInfo("SDL_AppInit: Creating AppIntegration instance");
    try {
        logInfo("SDL_AppInit: Settings: %s", platform::describe(runSettings).c_str());
        logInfo("SDL_AppInit: Character type: %s", characterType.c_str());
        appInstance = new AppIntegration(runSettings);
        *appstate = appInstance;
        logInfo("SDL_AppInit: Calling AppIntegration::initialize()");
        if (appInstance->initialize()) {
            logInfo("SDL_AppInit: Application initialization successful");
            return SDL_APP_CONTINUE;
        }
        logError("SDL_AppInit: AppIntegration::initialize() failed");
        delete appInstance;
        appInstance = nullptr;
        *appstate = nullptr;
        return SDL_APP_FAILURE;
    } catch (const std::exception& e) {
        logError("SDL_AppInit: Exception caught: %s", e.what());
    } catch (...) {
        logError("SDL_AppInit: Unknown exception caught");
    }
    if (appInstance != nullptr) {
        delete appInstance;
        appInstance = nullptr;
    }
    *appstate = nullptr;
    return SDL_APP_FAILURE;
}

SDL_AppResult SDL_AppIterate(void* appstate) {
    if (appstate == nullptr) {
        logError("SDL_AppIterate: appstate is nullptr");
        return SDL_APP_FAILURE;
    }
    try {
        return static_cast<AppIntegration*>(appstate)->iterate();
    } catch (const std::exception& e) {
        logError("SDL_AppIterate: Exception caught: %s", e.what());
    } catch (...) {
        logError("SDL_AppIterate: Unknown exception caught");
    }
    return SDL_APP_FAILURE;
}

SDL_AppResult SDL_AppEvent(void* appstate, SDL_Event* event) {
    if (appstate == nullptr) {
        return SDL_APP_CONTINUE;
    }
    try {
        return static_cast<AppIntegration*>(appstate)->handleEvent(event);
    } catch (const std::exception& e) {
        logError("SDL_AppEvent: Exception caught: %s", e.what());
    } catch (...) {
        logError("SDL_AppEvent: Unknown exception caught");
    }
    return SDL_APP_CONTINUE;
}

void SDL_AppQuit(void* appstate, SDL_AppResult result) {
    logInfo("SDL_AppQuit: Shutting down application (result: %d)", static_cast<int>(result));
    if (appstate != nullptr) {
        auto* app = static_cast<AppIntegration*>(appstate);
        try {
            app->shutdown(result);
        } catch (const std::exception& e) {
            logError("SDL_AppQuit: Exception during shutdown: %s", e.what());
        } catch (...) {
            logError("SDL_AppQuit: Unknown exception during shutdown");
        }
        try {
            delete app;
        } catch (...) {
            logError("SDL_AppQuit: Exception during delete");
        }
    }
    appInstance = nullptr;
    logInfo("SDL_AppQuit: Application shutdown complete");
}
