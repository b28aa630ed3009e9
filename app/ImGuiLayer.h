// The Dear ImGui context with its SDL3 platform and OpenGL 3 renderer
// backends. Owned by App; main thread only.
#pragma once

#include <SDL3/SDL.h>

#include <string>

class ImGuiLayer {
public:
    ImGuiLayer() = default;
    ~ImGuiLayer();

    ImGuiLayer(const ImGuiLayer&) = delete;
    ImGuiLayer& operator=(const ImGuiLayer&) = delete;

    // Creates the GUI context for the window and context. False (and nothing
    // left behind) when either is null or a backend fails.
    // settingsFolder (with its trailing separator) holds imgui.ini; when
    // empty, the executable's folder does.
    bool initialize(SDL_Window* window, SDL_GLContext glContext, const std::string& settingsFolder = {});
    void beginFrame();
    // Renders the GUI into the current framebuffer, cleared first.
    void endFrame();
    // Passes an event to the platform backend; returns the backend's answer.
    bool processEvent(const SDL_Event* event);
    void shutdown();

    bool isInitialized() const { return initialized; }

private:
    bool initialized = false;
    SDL_Window* window = nullptr;       // not owned
    SDL_GLContext glContext = nullptr;  // not owned
    // The GUI keeps a pointer to these characters for as long as it lives.
    std::string iniPath;
};
