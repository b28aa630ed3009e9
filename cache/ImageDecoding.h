// Turning a cached image file into a tightly packed RGBA pixel buffer, with
// SDL3_image doing the format work once the file's header has shown a known
// format of an acceptable size. Free functions without state; they make no
// OpenGL call and run on the loader thread (any thread is fine).
#pragma once

#include "cache/ImageResult.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct SDL_Surface;

namespace cache {

// Largest width and height accepted, in pixels (both from 1 up to this).
inline constexpr int kMaxImageDimension = 8192;
// Largest width x height accepted: 128 MB once decoded to RGBA.
inline constexpr std::int64_t kMaxImagePixels = std::int64_t{8192} * 4096;
// Largest image file read or downloaded, in bytes.
inline constexpr std::uintmax_t kMaxImageFileBytes = 32u << 20;
// Images wider or taller than this are scaled down to fit before upload; the
// pages draw them at most 600 pixels wide.
inline constexpr int kMaxUploadDimension = 2048;

// Why decoding gave no pixels, for the loader's log line.
enum class DecodeFailure { None, Unreadable, UnknownFormat, TooLarge, Corrupt };

// Reads the file at `path` whole into `bytes`, never through a symbolic link
// and never from anything but a regular file (a FIFO would block the
// reader). False when it cannot be read, is no regular file or is larger
// than kMaxImageFileBytes (then nothing is read). Never throws.
bool readImageFile(const std::filesystem::path& path, std::string& bytes);

// Decodes a file's bytes: the header must show a known format (TGA, which has
// no signature, only when tgaByName) of 1..kMaxImageDimension on each side
// and at most kMaxImagePixels, checked before any pixel is decoded; an image
// larger than kMaxUploadDimension on a side is then scaled down to fit,
// keeping its proportions. On true, result.pixels, width and height hold the
// image. False for unknown formats, sizes out of range, files the decoder
// cannot read or whose size differs from the header's, failed conversions, or
// a buffer that cannot be allocated; `failure` (when given) then says which,
// and the result's pixels are unspecified. Never throws.
bool decodeImageBytes(std::string_view bytes, bool tgaByName, ImageResult& result,
                      DecodeFailure* failure = nullptr);

// readImageFile and decodeImageBytes, TGA known by the file name's extension.
bool decodeImageFile(const std::filesystem::path& path, ImageResult& result,
                     DecodeFailure* failure = nullptr);

// Copies an SDL_PIXELFORMAT_RGBA32 surface into result.pixels, row by row,
// dropping any padding at the end of the surface's rows, and stores the size.
// False (result untouched but for pixels) for another format, a size out of
// range, a surface without pixels or with a pitch narrower than width x 4.
// Never throws.
bool packSurfacePixels(const SDL_Surface* rgbaSurface, ImageResult& result);

}  // namespace cache
