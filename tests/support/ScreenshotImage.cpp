/*
 * Loads an image once, copies its pixels into a plain row-by-row array and releases the SDL
 * surfaces, so later queries need no SDL. If loading or conversion fails, the size stays 0 by 0
 * and the object reports itself invalid.
 */
#include "support/ScreenshotImage.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>

#include <cstdlib>

ScreenshotImage::ScreenshotImage(const std::string& path) {
    SDL_Surface* loaded = IMG_Load(path.c_str());
    if (loaded == nullptr) {
        return;
    }
    // A fixed format of three bytes in red, green, blue order lets the loop below ignore how the
    // file stored its pixels.
    SDL_Surface* rgb = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_RGB24);
    SDL_DestroySurface(loaded);
    if (rgb == nullptr) {
        return;
    }
    pixels.reserve(static_cast<std::size_t>(rgb->w) * rgb->h);
    for (int y = 0; y < rgb->h; ++y) {
        const auto* row =
            static_cast<const std::uint8_t*>(rgb->pixels) + static_cast<std::ptrdiff_t>(y) * rgb->pitch;
        for (int x = 0; x < rgb->w; ++x) {
            pixels.push_back(Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]});
        }
    }
    width = rgb->w;
    height = rgb->h;
    SDL_DestroySurface(rgb);
}

int ScreenshotImage::countNear(Rgb colour, int tolerance) const {
    int count = 0;
    for (const Rgb& pixel : pixels) {
        // The bytes are widened to int before subtracting, so 10 - 12 gives -2 and a distance of
        // 2. The tolerance itself still counts as near.
        if (std::abs(pixel.r - colour.r) <= tolerance && std::abs(pixel.g - colour.g) <= tolerance &&
            std::abs(pixel.b - colour.b) <= tolerance) {
            ++count;
        }
    }
    return count;
}
