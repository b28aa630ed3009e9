// Owns one SDL window handle. Held by App; main thread only.
#pragma once

#include <SDL3/SDL.h>

class SdlWindow {
public:
    // Creates the window; get() is null when SDL could not create it.
    SdlWindow(int width, int height, const char* title, SDL_WindowFlags flags);
    ~SdlWindow();

    SdlWindow(const SdlWindow&) = delete;
    SdlWindow& operator=(const SdlWindow&) = delete;

    SDL_Window* get() const { return handle; }
    void show();

private:
    SDL_Window* handle = nullptr;
};
