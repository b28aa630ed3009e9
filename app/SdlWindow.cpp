#include "app/SdlWindow.h"

#include "app/WindowIcon.h"

SdlWindow::SdlWindow(int width, int height, const char* title, SDL_WindowFlags flags)
    : handle(SDL_CreateWindow(title != nullptr ? title : "", width, height, flags)) {
    if (handle != nullptr) {
        setWindowIcon(handle);
    }
}

SdlWindow::~SdlWindow() {
    if (handle != nullptr) {
        SDL_DestroyWindow(handle);
    }
}

void SdlWindow::show() {
    if (handle != nullptr) {
        SDL_ShowWindow(handle);
    }
}
