// The base of the application object: owns the window, its OpenGL context and
// the GUI layer, and runs one frame per SDL_AppIterate. Main thread only.
#pragma once

#include "app/ImGuiLayer.h"
#include "app/SdlWindow.h"
#include "app/WindowState.h"

#include <SDL3/SDL.h>

#include <cstdint>
#include <memory>

struct WindowConfig {
    int width = 1280;
    int height = 800;
    const char* title = "Orbalune";
    bool resizable = true;
    bool vsync = true;
};

// No virtual destructor: the object is always deleted as its derived type.
class App {
public:
    App();
    ~App();

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    virtual void update(float deltaTime);
    virtual void render();

    // Window, context and GUI; on false everything created is gone again.
    bool initialize();
    // One frame; SDL_APP_FAILURE when not running or when the frame failed.
    SDL_AppResult iterate();
    // One event; a quit request ends the run with SDL_APP_SUCCESS.
    SDL_AppResult handleEvent(const SDL_Event* event);
    // Tears everything down; a second call does nothing.
    void shutdown(SDL_AppResult result);

    SDL_Window* getWindow() const;

protected:
    ImGuiLayer* gui() const { return imgui.get(); }

private:
    std::unique_ptr<SdlWindow> window;
    SDL_GLContext glContext = nullptr;
    std::unique_ptr<ImGuiLayer> imgui;
    // Where the window's geometry is kept between runs.
    std::unique_ptr<WindowState> windowState;
    float deltaTime = 0.0f;
    std::uint64_t lastCounter = 0;
    bool running = false;
};
