/*
 * Brings up SDL video, a hidden window and a GL context in that order, stopping at the first step
 * that fails. The context is the last thing made, so its presence stands for success of the whole
 * chain.
 */
#include "support/GlTestContext.h"

GlTestContext::GlTestContext(int width, int height) {
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        failure = std::string("SDL_InitSubSystem(SDL_INIT_VIDEO) failed: ") + SDL_GetError();
        return;
    }
    // SDL reads these attributes when it creates the window and context, so they must be set
    // before both.
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    window = SDL_CreateWindow("test", width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window == nullptr) {
        failure = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
        return;
    }
    context = SDL_GL_CreateContext(window);
    if (context == nullptr) {
        failure = std::string("SDL_GL_CreateContext failed: ") + SDL_GetError();
        return;
    }
    SDL_GL_MakeCurrent(window, context);
}

GlTestContext::~GlTestContext() {
    // The context goes before the window it was created for, and video shuts down last.
    if (context != nullptr) {
        SDL_GL_DestroyContext(context);
    }
    if (window != nullptr) {
        SDL_DestroyWindow(window);
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
