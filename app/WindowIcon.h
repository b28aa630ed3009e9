// The window's icon, drawn from the application icon compiled into the
// program: the window has it whether or not the icon theme of an installed
// copy is there (a build run from its folder, a desktop that ignores the
// desktop entry). Main thread, after the window exists.
#pragma once

#include <SDL3/SDL.h>

// Sets the icon (a 64 x 64 picture, with a 32 x 32 one for small places);
// false, with the reason logged, when the picture could not be drawn or SDL
// refused it. The window works without one.
bool setWindowIcon(SDL_Window* window);
