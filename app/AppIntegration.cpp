#include "app/AppIntegration.h"

#include "app/Platform.h"
#include "ui/Router.h"

#include <exception>

AppIntegration::AppIntegration() = default;

AppIntegration::~AppIntegration() {
    shutdownComponents();
    App::shutdown(SDL_APP_FAILURE);
}

bool AppIntegration::initialize() {
    logInfo("AppIntegration::initialize: Starting AppIntegration initialization");
    logInfo("AppIntegration::initialize: Initializing base App");
    if (!App::initialize()) {
        logError("AppIntegration::initialize: Base App::initialize() failed");
        return false;
    }
    logInfo("AppIntegration::initialize: Base App initialized successfully");
    logInfo("AppIntegration::initialize: Initializing components");
    if (!initializeComponents()) {
        logError("AppIntegration::initialize: initializeComponents() failed");
        App::shutdown(SDL_APP_FAILURE);
        return false;
    }
    logInfo("AppIntegration::initialize: AppIntegration initialization complete");
    return true;
}

bool AppIntegration::initializeComponents() {
    logInfo("AppIntegration::initializeComponents: Starting component initialization");

    logInfo("AppIntegration::initializeComponents: Initializing cache directory");
    if (!initializeCacheDirectory()) {
        logError("AppIntegration::initializeComponents: Cache directory initialization failed");
        return false;
    }
    logInfo("AppIntegration::initializeComponents: Cache directory initialized");

    logInfo("AppIntegration::initializeComponents: Initializing router");
    if (!initializeRouter()) {
        logError("AppIntegration::initializeComponents: Router initialization failed");
        return false;
    }
    logInfo("AppIntegration::initializeComponents: Router initialized");

    logInfo("AppIntegration::initializeComponents: All components initialized successfully");
    return true;
}

bool AppIntegration::initializeCacheDirectory() {
    const std::string directory = getCacheDirectory();
    if (directory.empty()) {
        logError("AppIntegration::initializeCacheDirectory: getCacheDirectory() returned empty string");
        return false;
    }
    cacheDirectory = std::filesystem::u8path(directory);
    logInfo("AppIntegration::initializeCacheDirectory: Cache directory: %s", directory.c_str());
    return true;
}

bool AppIntegration::initializeRouter() {
    try {
        logInfo("AppIntegration::initializeRouter: Creating router");
        router = std::make_shared<Router>();
        logInfo("AppIntegration::initializeRouter: Router created successfully");
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeRouter: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeRouter: Unknown exception");
    }
    return false;
}

void AppIntegration::shutdown(SDL_AppResult result) {
    shutdownComponents();
    App::shutdown(result);
}

void AppIntegration::shutdownComponents() {
    if (router) {
        router->clear();
        router.reset();
    }
}

void AppIntegration::update(float deltaTime) {
    App::update(deltaTime);
    updateComponents(deltaTime);
}

void AppIntegration::updateComponents(float deltaTime) {
    if (router) {
        try {
            router->update(deltaTime);
        } catch (...) {
            // Per-frame work never stops the frame.
        }
    }
}

void AppIntegration::render() {
    ImGuiLayer* layer = gui();
    SDL_Window* window = getWindow();
    if (layer != nullptr && layer->isInitialized()) {
        try {
            layer->beginFrame();
            int width = 1280;
            int height = 800;
            if (window != nullptr) {
                SDL_GetWindowSize(window, &width, &height);
            }
            if (router) {
                try {
                    router->render(width, height);
                } catch (...) {
                    // The frame is finished whatever a page does.
                }
            }
            layer->endFrame();
        } catch (...) {
            return;
        }
    }
    if (window != nullptr) {
        SDL_GL_SwapWindow(window);
    }
}
