#include "app/SdlWindow.h"

SdlWindow::SdlWindow(int width, int height, const char* title, SDL_WindowFlags flags)
    : handle(SDL_CreateWindow(title != nullptr ? title : "", width, height, flags)) {}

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
