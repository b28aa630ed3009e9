#include "cache/ImageDecoding.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>

#include <cstring>
#include <exception>
#include <string>

namespace cache {

bool packSurfacePixels(const SDL_Surface* rgbaSurface, ImageResult& result) {
    try {
        if (rgbaSurface == nullptr || rgbaSurface->format != SDL_PIXELFORMAT_RGBA32) {
            return false;
        }
        const int width = rgbaSurface->w;
        const int height = rgbaSurface->h;
        if (width < 1 || width > kMaxImageDimension || height < 1 || height > kMaxImageDimension) {
            return false;
        }
        const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
        if (rgbaSurface->pixels == nullptr || rgbaSurface->pitch < 0 ||
            static_cast<std::size_t>(rgbaSurface->pitch) < rowBytes) {
            return false;
        }
        result.pixels.resize(rowBytes * static_cast<std::size_t>(height));
        const auto* source = static_cast<const std::uint8_t*>(rgbaSurface->pixels);
        const std::size_t pitch = static_cast<std::size_t>(rgbaSurface->pitch);
        for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
            std::memcpy(result.pixels.data() + y * rowBytes, source + y * pitch, rowBytes);
        }
        result.width = width;
        result.height = height;
        return true;
    } catch (const std::exception&) {
        // std::bad_alloc from the buffer: the image simply fails.
        return false;
    }
}

bool decodeImageFile(const std::filesystem::path& path, ImageResult& result) {
    try {
        const std::u8string utf8 = path.u8string();
        const std::string name(utf8.begin(), utf8.end());
        SDL_Surface* loaded = IMG_Load(name.c_str());
        if (loaded == nullptr) {
            return false;
        }
        SDL_Surface* converted = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_RGBA32);
        SDL_DestroySurface(loaded);
        if (converted == nullptr) {
            return false;
        }
        const bool packed = packSurfacePixels(converted, result);
        SDL_DestroySurface(converted);
        return packed;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace cache
