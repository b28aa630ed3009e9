// The main window's size, position and maximised state, kept in the user's
// configuration folder between runs and restored at start-up onto a display
// that still shows it. Owned by App; main thread only.
#pragma once

#include <SDL3/SDL.h>

#include <filesystem>
#include <optional>
#include <vector>

struct WindowGeometry {
    // Position of the window's top-left corner; absent lets the system place it.
    std::optional<int> x;
    std::optional<int> y;
    int width = 1280;
    int height = 800;
    bool maximized = false;
};

class WindowState {
public:
    // The smallest size the layout fits in.
    static constexpr int minimumWidth = 800;
    static constexpr int minimumHeight = 500;

    explicit WindowState(std::filesystem::path file);

    // The saved geometry, fitted to the displays SDL reports now; the default
    // geometry when nothing (or nothing readable) was saved.
    WindowGeometry restore(const WindowGeometry& fallback) const;
    // Remembers the window as it is now (its last normal size when maximised).
    // False when the file cannot be written.
    bool save(SDL_Window* window) const;

    // Fits a saved geometry onto displays with these usable areas: at least
    // the minimum size, at most a display's size, and without a position when
    // too little of the window would be visible on any display. No displays:
    // the size is kept, the position dropped.
    static WindowGeometry fitToDisplays(WindowGeometry geometry, const std::vector<SDL_Rect>& displays);

    // The file as JSON; nullopt for anything malformed.
    static std::optional<WindowGeometry> parse(const std::string& text);

private:
    std::filesystem::path file;
};
