// The base of the application object: owns the window, its OpenGL context,
// the GUI layer and the frame waker. SDL calls iterate after each batch of
// events (the main loop waits for events); iterate draws a frame only when
// the frame pacer says one is due, so an idle window draws nothing. Main
// thread only; the waker's callbacks may be called from any thread.
#pragma once

#include "app/AppearanceSettings.h"
#include "app/FramePacer.h"
#include "app/ImGuiLayer.h"
#include "app/SdlWindow.h"
#include "app/WindowState.h"
#include "platform/FrameWaker.h"

#include <SDL3/SDL.h>

#include <cstdint>
#include <functional>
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
    // Called once SDL's video is up, before the window is made: work that
    // needs SDL can start here and run while the window is being made.
    virtual void videoReady() {}

    // Window, context and GUI; on false everything created is gone again.
    bool initialize();
    // Draws a frame when one is due (update, then render) and sets the timer
    // for the next one; returns at once otherwise. SDL_APP_FAILURE when not
    // running or when the frame failed.
    SDL_AppResult iterate();
    // One event; input, window changes and wake events make a frame due. A
    // quit request ends the run with SDL_APP_SUCCESS.
    SDL_AppResult handleEvent(const SDL_Event* event);
    // Tears everything down; a second call does nothing.
    void shutdown(SDL_AppResult result);

    SDL_Window* getWindow() const;
    // Wakes the frame loop from any thread; null before initialize.
    const std::shared_ptr<platform::FrameWaker>& getFrameWaker() const { return waker; }

    // --- For tests and measurements -----------------------------------------
    std::uint64_t getFramesDrawn() const { return framesDrawn; }
    const FramePacer& getPacer() const { return pacer; }
    // Replaces the steady clock the pacing is measured with. Main thread.
    void setClockForTesting(std::function<FramePacer::TimePoint()> testClock) {
        clock = std::move(testClock);
    }

protected:
    ImGuiLayer* gui() const { return imgui.get(); }

private:
    FramePacer::TimePoint now() const { return clock ? clock() : FramePacer::Clock::now(); }
    void advanceDelta();
    void drawFrame(FramePacer::TimePoint time);
    void requestTimedGuiFrames(FramePacer::TimePoint time);
    void scheduleNextFrame(FramePacer::TimePoint time);
    bool windowVisible() const;

    std::unique_ptr<SdlWindow> window;
    SDL_GLContext glContext = nullptr;
    std::unique_ptr<ImGuiLayer> imgui;
    // Where the window's geometry and the appearance are kept between runs.
    std::unique_ptr<WindowState> windowState;
    std::unique_ptr<AppearanceSettings> appearanceSettings;
    float deltaTime = 0.0f;
    std::uint64_t lastCounter = 0;
    bool running = false;

    // Frame pacing
    std::shared_ptr<platform::FrameWaker> waker;
    FramePacer pacer;
    std::function<FramePacer::TimePoint()> clock;  // empty: the steady clock
    std::uint64_t framesDrawn = 0;
    // What the last frame left of the GUI's state (GuiSignature), 0 before one.
    std::uint64_t lastGuiSignature = 0;
    // Input other than wheel turns came since the frames last settled: the
    // settling frames are all drawn.
    bool settleFully = false;
};
