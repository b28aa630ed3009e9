#include "app/App.h"

#include "platform/Platform.h"

#include <filesystem>
#include <string>

#include <exception>
#include <stdexcept>

namespace {

const char* sdlErrorOr(const char* fallback) {
    const char* error = SDL_GetError();
    return (error != nullptr && error[0] != '\0') ? error : fallback;
}

}  // namespace

App::App() : imgui(std::make_unique<ImGuiLayer>()) {}

App::~App() { shutdown(SDL_APP_FAILURE); }

void App::update(float) {}

void App::render() {
    try {
        if (imgui && imgui->isInitialized()) {
            imgui->beginFrame();
            imgui->endFrame();
            if (window) {
                SDL_GL_SwapWindow(window->get());
            }
        }
    } catch (...) {
        // The base frame has nothing to recover; the next frame draws again.
    }
}

bool App::initialize() {
    logInfo("App::initialize: Starting App initialization");
    logInfo("App::initialize: Initializing SDL subsystems");
    logInfo("App::initialize: Initializing SDL VIDEO subsystem");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        logError("App::initialize: SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s",
                 sdlErrorOr("No error message available"));
        logError("App::initialize: This may indicate missing graphics drivers or display issues");
        return false;
    }
    logInfo("App::initialize: SDL VIDEO subsystem initialized");
    logInfo("App::initialize: Initializing SDL GAMEPAD subsystem");
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        logError("App::initialize: SDL_InitSubSystem(SDL_INIT_GAMEPAD) failed: %s",
                 sdlErrorOr("No error message available"));
        logWarn("App::initialize: Continuing without gamepad support");
    } else {
        logInfo("App::initialize: SDL GAMEPAD subsystem initialized");
    }

    logInfo("App::initialize: SDL initialized successfully");
    logInfo("App::initialize: Setting up OpenGL attributes");
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    logInfo("App::initialize: OpenGL attributes set successfully");

    const WindowConfig config;
    // The window comes back where and as large as the user left it.
    const std::string configFolder = getConfigDirectory();
    windowState = std::make_unique<WindowState>(configFolder.empty()
                                                    ? std::filesystem::path()
                                                    : std::filesystem::u8path(configFolder) / "window.json");
    WindowGeometry fallback;
    fallback.width = config.width;
    fallback.height = config.height;
    const WindowGeometry geometry = configFolder.empty() ? fallback : windowState->restore(fallback);
    bool pastContextSetup = false;
    try {
        logInfo("App::initialize: Creating window (%dx%d, title: %s)", geometry.width, geometry.height,
                config.title);
        SDL_WindowFlags flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN;
        if (config.resizable) {
            flags |= SDL_WINDOW_RESIZABLE;
        }
        window = std::make_unique<SdlWindow>(geometry.width, geometry.height, config.title, flags);
        logInfo("App::initialize: Window created, validating");
        if (window->get() == nullptr) {
            logError("App::initialize: Window is not valid");
            window.reset();
            SDL_Quit();
            return false;
        }
        logInfo("App::initialize: Window is valid");
        SDL_SetWindowMinimumSize(window->get(), WindowState::minimumWidth, WindowState::minimumHeight);
        if (geometry.x && geometry.y) {
            SDL_SetWindowPosition(window->get(), *geometry.x, *geometry.y);
        }

        logInfo("App::initialize: Creating OpenGL context");
        glContext = SDL_GL_CreateContext(window->get());
        if (glContext == nullptr) {
            logError("App::initialize: SDL_GL_CreateContext failed: %s", sdlErrorOr("Unknown error"));
            window.reset();
            SDL_Quit();
            return false;
        }
        logInfo("App::initialize: OpenGL context created");

        logInfo("App::initialize: Making OpenGL context current");
        if (!SDL_GL_MakeCurrent(window->get(), glContext)) {
            logError("App::initialize: SDL_GL_MakeCurrent failed: %s", sdlErrorOr("Unknown error"));
            SDL_GL_DestroyContext(glContext);
            glContext = nullptr;
            window.reset();
            SDL_Quit();
            return false;
        }
        logInfo("App::initialize: OpenGL context is current");
        SDL_GL_SetSwapInterval(config.vsync ? 1 : 0);
        logInfo("App::initialize: VSync enabled");
        pastContextSetup = true;

        logInfo("App::initialize: Initializing ImGui");
        if (!imgui->initialize(window->get(), glContext, configFolder)) {
            logError("App::initialize: ImGui initialization failed");
            SDL_GL_DestroyContext(glContext);
            glContext = nullptr;
            window.reset();
            SDL_Quit();
            return false;
        }
        logInfo("App::initialize: ImGui initialized successfully");
        logInfo("App::initialize: Showing window");
        window->show();
        if (geometry.maximized) {
            SDL_MaximizeWindow(window->get());
        }
    } catch (const std::exception& e) {
        if (!pastContextSetup) {
            logError("App::initialize: Window creation exception: %s", e.what());
            SDL_Quit();
            return false;
        }
        logError("App::initialize: Exception caught: %s", e.what());
        if (glContext != nullptr) {
            SDL_GL_DestroyContext(glContext);
            glContext = nullptr;
        }
        window.reset();
        SDL_Quit();
        return false;
    } catch (...) {
        logError("App::initialize: Unknown exception caught");
        if (glContext != nullptr) {
            SDL_GL_DestroyContext(glContext);
            glContext = nullptr;
        }
        window.reset();
        SDL_Quit();
        return false;
    }

    lastCounter = SDL_GetPerformanceCounter();
    running = true;
    logInfo("App::initialize: App initialization complete");
    return true;
}

SDL_AppResult App::iterate() {
    if (!running) {
        return SDL_APP_FAILURE;
    }
    const std::uint64_t now = SDL_GetPerformanceCounter();
    const std::uint64_t frequency = SDL_GetPerformanceFrequency();
    if (frequency == 0) {
        return SDL_APP_FAILURE;
    }
    deltaTime = (static_cast<float>(now) - static_cast<float>(lastCounter)) / static_cast<float>(frequency);
    lastCounter = now;
    try {
        update(deltaTime);
        render();
    } catch (...) {
        return SDL_APP_FAILURE;
    }
    return SDL_APP_CONTINUE;
}

SDL_AppResult App::handleEvent(const SDL_Event* event) {
    if (event == nullptr) {
        return SDL_APP_CONTINUE;
    }
    try {
        if (imgui && imgui->isInitialized()) {
            imgui->processEvent(event);
        }
        // A quit the user asked for is a successful end of the run.
        if (event->type == SDL_EVENT_QUIT) {
            running = false;
            return SDL_APP_SUCCESS;
        }
        if (event->type == SDL_EVENT_WINDOW_CLOSE_REQUESTED && window && window->get() != nullptr &&
            event->window.windowID == SDL_GetWindowID(window->get())) {
            running = false;
            return SDL_APP_SUCCESS;
        }
    } catch (...) {
        return SDL_APP_CONTINUE;
    }
    return SDL_APP_CONTINUE;
}

void App::shutdown(SDL_AppResult) {
    if (!running && !imgui) {
        return;
    }
    running = false;
    if (window && windowState) {
        windowState->save(window->get());
    }
    if (imgui) {
        imgui->shutdown();
        imgui.reset();
    }
    if (glContext != nullptr) {
        SDL_GL_DestroyContext(glContext);
        glContext = nullptr;
    }
    window.reset();
    SDL_Quit();
}

SDL_Window* App::getWindow() const { return window ? window->get() : nullptr; }
