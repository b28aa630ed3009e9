// Process entry: SDL's application callbacks around the one AppIntegration.
#define SDL_MAIN_USE_CALLBACKS 1
#include <SDL3/SDL.h>
#include <SDL3/SDL_main.h>

#include "app/AppIntegration.h"
#include "platform/Platform.h"

#include <exception>

namespace {

// Used only by SDL_AppInit's failure paths to find the object to delete.
AppIntegration* appInstance = nullptr;

}  // namespace

SDL_AppResult SDL_AppInit(void** appstate, int, char**) {
    // Before any thread or connection: a peer that closes mid-write must not
    // end the program.
    ignoreBrokenPipeSignal();
    logInfo("SDL_AppInit: Starting application initialization");
    logInfo("SDL_AppInit: Creating AppIntegration instance");
    try {
        appInstance = new AppIntegration();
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
