#include "app/WindowIcon.h"

#include "app/WindowIconSvg.h"
#include "platform/Platform.h"

#include <SDL3_image/SDL_image.h>

namespace {

constexpr int iconSize = 64;
constexpr int smallIconSize = 32;

SDL_Surface* drawIcon(int size) {
    SDL_IOStream* stream = SDL_IOFromConstMem(windowicon::svg, sizeof(windowicon::svg) - 1);
    if (stream == nullptr) {
        return nullptr;
    }
    // The SVG loader leaves the stream open.
    SDL_Surface* icon = IMG_LoadSizedSVG_IO(stream, size, size);
    SDL_CloseIO(stream);
    return icon;
}

}  // namespace

bool setWindowIcon(SDL_Window* window) {
    SDL_Surface* icon = drawIcon(iconSize);
    if (icon == nullptr) {
        logWarn("setWindowIcon: cannot draw the icon: %s", SDL_GetError());
        return false;
    }
    // A smaller picture for title bars and task lists; without it the
    // desktop scales the large one down.
    if (SDL_Surface* small = drawIcon(smallIconSize)) {
        SDL_AddSurfaceAlternateImage(icon, small);
        SDL_DestroySurface(small);
    }
    const bool set = SDL_SetWindowIcon(window, icon);
    if (!set) {
        // Some Wayland compositors have no way to set it; they show the
        // desktop entry's icon instead.
        logInfo("setWindowIcon: SDL_SetWindowIcon failed: %s", SDL_GetError());
    }
    SDL_DestroySurface(icon);
    return set;
}
