// The window's title as the desktop shows it (taskbar, window switcher).
// SDL sets it; on X11 the title is also written here in the encodings
// window managers and tools read, whatever the process's locale: SDL's own
// WM_NAME is typed after the locale's character set ("UTF-8"), which no
// reader in another locale converts. Main thread, after the window exists.
#pragma once

#include <SDL3/SDL.h>

#include <string>

// Sets the title (UTF-8). On X11: _NET_WM_NAME as UTF8_STRING, WM_NAME as
// Latin-1 STRING when every character is in Latin-1, else as UTF8_STRING.
// False when SDL refused it.
bool setWindowTitle(SDL_Window* window, const std::string& title);

// WM_NAME's encoding for a title: its Latin-1 bytes when every character is
// in Latin-1 (the ICCCM's STRING), else nothing (it is written as UTF-8).
struct Latin1Title {
    bool fits = false;
    std::string bytes;
};
Latin1Title latin1Title(const std::string& title);
