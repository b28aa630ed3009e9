// A hidden SDL window with an OpenGL 3.0 context, current on the calling
// thread, for tests that upload textures or draw the GUI. Needs a display
// (the test run provides Xvfb). Construct on the test's thread. A failure
// names the step and SDL's reason.
#pragma once

#include <SDL3/SDL.h>

#include <string>

class GlTestContext {
public:
    GlTestContext(int width = 64, int height = 64);
    ~GlTestContext();

    GlTestContext(const GlTestContext&) = delete;
    GlTestContext& operator=(const GlTestContext&) = delete;

    // False when no display or no context could be had; the reason is in error().
    bool ok() const { return context != nullptr; }
    const char* error() const { return failure.c_str(); }
    SDL_Window* getWindow() const { return window; }
    SDL_GLContext getContext() const { return context; }

private:
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    std::string failure;
};
