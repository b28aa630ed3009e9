// Saves the whole X display (the root window) as a PNG file, for looking at
// the client under Xvfb:  orbalune-screenshot out.png
#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

// Copies the root window pixel by pixel into an RGB surface and saves that.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
        return 2;
    }
    // A null name takes the display from the DISPLAY variable.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "screenshot: cannot open the display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    // ZPixmap keeps each pixel's value whole, so XGetPixel() can return it below for the masks to
    // split.
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        std::fprintf(stderr, "screenshot: XGetImage failed\n");
        XCloseDisplay(display);
        return 1;
    }
    SDL_Surface* surface = SDL_CreateSurface(attributes.width, attributes.height, SDL_PIXELFORMAT_RGB24);
    auto* pixels = static_cast<unsigned char*>(surface->pixels);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Rows start pitch bytes apart, which may be more than width * 3, so the row offset
            // uses pitch.
            unsigned char* out = pixels + y * surface->pitch + x * 3;
            // The shifts fit masks of 0xFF0000, 0xFF00 and 0xFF: pixel 0x336699 gives bytes 0x33,
            // 0x66 and 0x99, in the order RGB24 stores them.
            out[0] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<unsigned char>(pixel & image->blue_mask);
        }
    }
    // The result is kept so the cleanup below runs either way, and the error text is read before
    // other SDL calls can replace it.
    const bool saved = IMG_SavePNG(surface, argv[1]);
    if (!saved) {
        std::fprintf(stderr, "screenshot: IMG_SavePNG failed: %s\n", SDL_GetError());
    }
    SDL_DestroySurface(surface);
    XDestroyImage(image);
    XCloseDisplay(display);
    return saved ? 0 : 1;
}
