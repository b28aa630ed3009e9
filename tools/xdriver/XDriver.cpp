// Small X11 helper for the client under Xvfb:
//   orbalune-xdriver screenshot <file.png>   saves the whole display as PNG
//   orbalune-xdriver screenshot <file.png> <window-id> <x> <y> <width> <height>
//                                             saves that part of a window (in
//                                             its own coordinates, clipped to it)
//   orbalune-xdriver close <window-id>        sends WM_DELETE_WINDOW, as a
//                                             window manager's close button does
//   orbalune-xdriver settle <window-id>       returns once the window's picture
//                                             has stopped changing
#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

namespace {

// The rectangle to save, in the coordinates of `window`. It may reach past the window until
// screenshot clips it.
struct Area {
    Window window;
    int x, y, width, height;
};

// Fetches the area from the X server, copies it pixel by pixel into an RGB surface and has
// SDL_image write that. `area` is a copy, so clipping it leaves the caller's value alone. Returns
// the process exit code.
int screenshot(Display* display, const char* file, Area area) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, area.window, &attributes) == 0) {
        std::fprintf(stderr, "xdriver: no such window\n");
        return 1;
    }
    // The origin is clipped first because the room left for the size depends on it, and std::clamp
    // needs a lower bound no greater than the upper one. In an 800x600 window, 700,500 with size
    // 200x200 becomes 100x100.
    area.x = std::clamp(area.x, 0, attributes.width);
    area.y = std::clamp(area.y, 0, attributes.height);
    area.width = std::clamp(area.width, 0, attributes.width - area.x);
    area.height = std::clamp(area.height, 0, attributes.height - area.y);
    // An origin at or beyond the right or bottom edge ends up here: x 900 in an 800 wide window is
    // clamped to 800, which leaves a width of 0.
    if (area.width == 0 || area.height == 0) {
        std::fprintf(stderr, "xdriver: the area lies outside the window\n");
        return 1;
    }
    XImage* image = XGetImage(display, area.window, area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        std::fprintf(stderr, "xdriver: XGetImage failed\n");
        return 1;
    }
    SDL_Surface* surface = SDL_CreateSurface(area.width, area.height, SDL_PIXELFORMAT_RGB24);
    auto* pixels = static_cast<unsigned char*>(surface->pixels);
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Rows are `pitch` bytes apart, which can be more than width * 3. With a pitch of 304,
            // pixel 5 of row 2 starts at byte 2 * 304 + 15 = 623.
            unsigned char* out = pixels + y * surface->pitch + x * 3;
            // The shifts go with masks of 0xff0000, 0x00ff00 and 0x0000ff: pixel 0x336699 is
            // stored as 0x33, 0x66, 0x99.
            out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<unsigned char>(pixel & image->blue_mask);
        }
    }
    // The result is kept so that the surface and the image are freed whether or not the file was
    // written.
    const bool saved = IMG_SavePNG(surface, file);
    if (!saved) {
        std::fprintf(stderr, "xdriver: IMG_SavePNG failed: %s\n", SDL_GetError());
    }
    SDL_DestroySurface(surface);
    XDestroyImage(image);
    return saved ? 0 : 1;
}

int closeWindow(Display* display, const char* id) {
    // Base 0 accepts an id in hexadecimal with 0x as well as in decimal.
    const Window window = static_cast<Window>(std::strtoul(id, nullptr, 0));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 selects the `l` members of the data union: the protocol's atom goes first, a
    // timestamp second.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. A non-zero status means only that the request could be encoded, not that the window
    // has closed.
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    return sent != 0 ? 0 : 1;
}

// A hash of what the window shows now, or 0 when it cannot be read.
std::size_t windowPicture(Display* display, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.width <= 0 ||
        attributes.height <= 0) {
        return 0;
    }
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    // Hashes the raw image bytes in place, row padding included, so the image must not be
    // destroyed before this. The cast makes the multiplication run in size_t.
    const std::size_t hash = std::hash<std::string_view>{}(
        std::string_view(image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height));
    XDestroyImage(image);
    return hash;
}

// The client draws only when something changes; a picture that stays the
// same for `quiet` has taken in what was loaded or pressed. An animation
// (a progress bar) never rests: after `limit` the wait ends anyway.
int settle(Display* display, const char* id) {
    using namespace std::chrono_literals;
    constexpr auto quiet = 200ms;
    constexpr auto limit = 3s;
    constexpr auto interval = 25ms;
    const Window window = static_cast<Window>(std::strtoul(id, nullptr, 0));
    const auto start = std::chrono::steady_clock::now();
    std::size_t last = windowPicture(display, window);
    // Counting the quiet time from the start lets a window already at rest finish after about
    // eight intervals of 25 ms.
    auto changed = start;
    while (std::chrono::steady_clock::now() - start < limit) {
        std::this_thread::sleep_for(interval);
        const std::size_t now = windowPicture(display, window);
        // Compared with the previous reading, not the first one: each change restarts the quiet
        // time.
        if (now != last) {
            last = now;
            changed = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - changed >= quiet) {
            return 0;
        }
    }
    // Running into the limit is reported on stderr, but the exit code stays 0 as for a settled
    // window.
    std::fprintf(stderr, "xdriver: the window is still changing\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool shot = argc >= 2 && std::strcmp(argv[1], "screenshot") == 0;
    const bool close = argc >= 2 && std::strcmp(argv[1], "close") == 0;
    const bool settling = argc >= 2 && std::strcmp(argv[1], "settle") == 0;
    // argc counts the program's name: 3 is a command with one argument, 8 adds the window id and
    // four numbers.
    if (!((shot && (argc == 3 || argc == 8)) || ((close || settling) && argc == 3))) {
        std::fprintf(stderr,
                     "usage: %s screenshot <file.png> [<window-id> <x> <y> <width> <height>]"
                     " | close <window-id> | settle <window-id>\n",
                     argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "xdriver: cannot open the display\n");
        return 1;
    }
    int result = 1;
    if (close) {
        result = closeWindow(display, argv[2]);
    } else if (settling) {
        result = settle(display, argv[2]);
    } else if (argc == 3) {
        XWindowAttributes root;
        XGetWindowAttributes(display, DefaultRootWindow(display), &root);
        result =
            screenshot(display, argv[2], Area{DefaultRootWindow(display), 0, 0, root.width, root.height});
    } else {
        auto number = [](const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); };
        const Area area{static_cast<Window>(std::strtoul(argv[3], nullptr, 0)), number(argv[4]),
                        number(argv[5]), number(argv[6]), number(argv[7])};
        result = screenshot(display, argv[2], area);
    }
    XCloseDisplay(display);
    return result;
}
