/*
 * Converts the window's geometry to a small JSON file and back. At start-up restore() reads the
 * text, parse() turns it into a geometry or rejects it, and fitToDisplays() adapts that to the
 * usable areas SDL reports. In the other direction save() queries the live window and replaces the
 * file. The file is all that links the two directions, and save() also reads it back while the
 * window is maximised, so parse() must keep accepting what save() writes.
 */
#include "app/WindowState.h"

#include "platform/Platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// How much of the window must lie on a display for its position to be kept:
// enough to grab its title bar.
constexpr int visibleMargin = 64;

// A failed display query yields an empty list, which fitToDisplays() answers by dropping the
// position.
std::vector<SDL_Rect> usableDisplayBounds() {
    std::vector<SDL_Rect> bounds;
    int count = 0;
    SDL_DisplayID* displays = SDL_GetDisplays(&count);
    for (int i = 0; displays != nullptr && i < count; ++i) {
        SDL_Rect rect;
        if (SDL_GetDisplayUsableBounds(displays[i], &rect) && rect.w > 0 && rect.h > 0) {
            bounds.push_back(rect);
        }
    }
    SDL_free(displays);
    return bounds;
}

}  // namespace

WindowState::WindowState(std::filesystem::path file) : file(std::move(file)) {}

std::optional<WindowGeometry> WindowState::parse(const std::string& text) {
    // With exceptions turned off, malformed or empty text gives a discarded value, which is not an
    // object and so ends in nullopt.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto integer = [&](const char* key) -> std::optional<int> {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_number_integer()) {
            return std::nullopt;
        }
        // Read as long long and range-checked before narrowing, so 3000000000 is refused instead
        // of wrapping. The limit also keeps sums such as x + width in fitToDisplays() far from int
        // overflow.
        const auto value = found->get<long long>();
        if (value < -100000 || value > 100000) {
            return std::nullopt;
        }
        return static_cast<int>(value);
    };
    WindowGeometry geometry;
    const auto width = integer("width");
    const auto height = integer("height");
    if (!width || !height || *width < 1 || *height < 1) {
        return std::nullopt;
    }
    geometry.width = *width;
    geometry.height = *height;
    geometry.x = integer("x");
    geometry.y = integer("y");
    // One coordinate alone cannot place the window, so both go; the size is still used.
    if (!geometry.x || !geometry.y) {
        geometry.x.reset();
        geometry.y.reset();
    }
    const auto maximized = json.find("maximized");
    geometry.maximized = maximized != json.end() && maximized->is_boolean() && maximized->get<bool>();
    return geometry;
}

WindowGeometry WindowState::fitToDisplays(WindowGeometry geometry, const std::vector<SDL_Rect>& displays) {
    geometry.width = std::max(geometry.width, minimumWidth);
    geometry.height = std::max(geometry.height, minimumHeight);
    if (displays.empty()) {
        geometry.x.reset();
        geometry.y.reset();
        return geometry;
    }
    // The display whose size caps the window: the one it is visible on, else the first in the
    // list.
    const SDL_Rect* home = &displays.front();
    if (geometry.x && geometry.y) {
        bool visible = false;
        // On a 1920 x 1080 display at 0,0, a window at x = 1900 overlaps by 20 pixels and loses
        // its position, while x = 1800 overlaps by 120 and passes. Its y must lie from 0 to 1015.
        for (const SDL_Rect& display : displays) {
            const int left = std::max(*geometry.x, display.x);
            const int top = std::max(*geometry.y, display.y);
            const int right = std::min(*geometry.x + geometry.width, display.x + display.w);
            const int bottom = std::min(*geometry.y + geometry.height, display.y + display.h);
            // The top edge must be on the display, so the title bar can be
            // reached.
            if (right - left >= visibleMargin && bottom - top >= visibleMargin && *geometry.y >= display.y &&
                *geometry.y < display.y + display.h - visibleMargin) {
                visible = true;
                home = &display;
                break;
            }
        }
        if (!visible) {
            geometry.x.reset();
            geometry.y.reset();
        }
    }
    // The minimum wins over a smaller display: a 640 x 480 area still gives 800 x 500. The
    // position is not shifted, so the window may reach past an edge.
    geometry.width = std::min(geometry.width, std::max(home->w, minimumWidth));
    geometry.height = std::min(geometry.height, std::max(home->h, minimumHeight));
    return geometry;
}

WindowGeometry WindowState::restore(const WindowGeometry& fallback) const {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves the stream failed; the fallback is then returned as
    // given, without fitting.
    const std::optional<WindowGeometry> saved = in ? parse(text.str()) : std::nullopt;
    if (!saved) {
        return fallback;
    }
    return fitToDisplays(*saved, usableDisplayBounds());
}

bool WindowState::save(SDL_Window* window) const {
    if (window == nullptr || file.empty()) {
        return false;
    }
    WindowGeometry geometry;
    const bool maximized = (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0;
    if (maximized) {
        // The size to come back to is the one from before maximising.
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        // The earlier position comes along with the size. With no readable file the struct's
        // defaults stand: 1280 x 800 and no position.
        if (const auto previous = parse(text.str())) {
            geometry = *previous;
        }
    } else {
        int x = 0;
        int y = 0;
        SDL_GetWindowSize(window, &geometry.width, &geometry.height);
        if (SDL_GetWindowPosition(window, &x, &y)) {
            geometry.x = x;
            geometry.y = y;
        }
    }
    geometry.maximized = maximized;

    nlohmann::json json = {
        {"width", geometry.width}, {"height", geometry.height}, {"maximized", geometry.maximized}};
    if (geometry.x && geometry.y) {
        json["x"] = *geometry.x;
        json["y"] = *geometry.y;
    }
    // Written beside, then renamed over, so a crash never leaves half a file.
    std::filesystem::path temporary = file;
    // Same folder as the target, so the rename stays within one file system.
    temporary += ".tmp";
    {
        // The stream lives only in this block, so it is flushed and closed before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << json.dump(2) << "\n";
        if (!out) {
            logWarn("WindowState::save: Cannot write %s", temporary.string().c_str());
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (error) {
        logWarn("WindowState::save: Cannot rename to %s: %s", file.string().c_str(), error.message().c_str());
        // Reuses the error object, so the rename's message has to be logged first.
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}
