#include "app/SdlWindow.h"

#include "app/WindowIcon.h"
#include "app/WindowTitle.h"

SdlWindow::SdlWindow(int width, int height, const char* title, SDL_WindowFlags flags)
    : handle(SDL_CreateWindow(title != nullptr ? title : "", width, height, flags)) {
    if (handle != nullptr) {
        setWindowIcon(handle);
        // SDL's own WM_NAME is typed after the locale, which other readers
        // cannot convert.
        setWindowTitle(handle, title != nullptr ? title : "");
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
