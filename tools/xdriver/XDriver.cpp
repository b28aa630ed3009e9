// Small X11 helper for the client under Xvfb:
//   orbalune-xdriver screenshot <file.png>   saves the whole display as PNG
//   orbalune-xdriver close <window-id>        sends WM_DELETE_WINDOW, as a
//                                             window manager's close button does
#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int screenshot(Display* display, const char* file) {
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        std::fprintf(stderr, "xdriver: XGetImage failed\n");
        return 1;
    }
    SDL_Surface* surface = SDL_CreateSurface(attributes.width, attributes.height, SDL_PIXELFORMAT_RGB24);
    auto* pixels = static_cast<unsigned char*>(surface->pixels);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            unsigned char* out = pixels + y * surface->pitch + x * 3;
            out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<unsigned char>(pixel & image->blue_mask);
        }
    }
    const bool saved = IMG_SavePNG(surface, file);
    if (!saved) {
        std::fprintf(stderr, "xdriver: IMG_SavePNG failed: %s\n", SDL_GetError());
    }
    SDL_DestroySurface(surface);
    XDestroyImage(image);
    return saved ? 0 : 1;
}

int closeWindow(Display* display, const char* id) {
    const Window window = static_cast<Window>(std::strtoul(id, nullptr, 0));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    return sent != 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "screenshot") != 0 && std::strcmp(argv[1], "close") != 0)) {
        std::fprintf(stderr, "usage: %s screenshot <file.png> | close <window-id>\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "xdriver: cannot open the display\n");
        return 1;
    }
    const int result = std::strcmp(argv[1], "screenshot") == 0 ? screenshot(display, argv[2])
                                                               : closeWindow(display, argv[2]);
    XCloseDisplay(display);
    return result;
}
