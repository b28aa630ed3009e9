// Turning a cached image file into a tightly packed RGBA pixel buffer, with
// SDL3_image doing the format work. Free functions without state; they make
// no OpenGL call and run on the loader thread (any thread is fine).
#pragma once

#include "cache/ImageResult.h"

#include <filesystem>

struct SDL_Surface;

namespace cache {

// Largest width and height accepted, in pixels (both from 1 up to this).
inline constexpr int kMaxImageDimension = 8192;

// Decodes the file at `path` (formats by content; TGA, which has no signature,
// by the file name's extension). On true, result.pixels, width and height hold
// the image. False for files SDL3_image cannot read, failed conversions, sizes
// outside 1..kMaxImageDimension, or a buffer that cannot be allocated; the
// result's pixels are then unspecified. Never throws.
bool decodeImageFile(const std::filesystem::path& path, ImageResult& result);

// Copies an SDL_PIXELFORMAT_RGBA32 surface into result.pixels, row by row,
// dropping any padding at the end of the surface's rows, and stores the size.
// False (result untouched but for pixels) for another format, a size out of
// range, a surface without pixels or with a pitch narrower than width x 4.
// Never throws.
bool packSurfacePixels(const SDL_Surface* rgbaSurface, ImageResult& result);

}  // namespace cache
