/*
 * Decodes a downloaded image file, or bytes already in memory, into tightly packed RGBA rows for
 * the texture upload. The path runs one way: read the whole file, check the format and size its
 * header declares, decode with that format's decoder alone, convert and shrink the surface, then
 * pack its rows into the result. The size check has to come before the decoder, which allocates by
 * the size it finds. The functions share no state; each surface belongs to one step at a time, and
 * a false return tells the caller to drop the result.
 */
#include "cache/ImageDecoding.h"

#include "cache/GifFirstFrame.h"
#include "cache/ImageHeader.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <system_error>

namespace cache {

namespace {

// Each side is bounded before the two are multiplied, so the product is only formed from sides
// within kMaxImageDimension.
bool fitsLimits(const ImageHeader& header) {
    return header.width >= 1 && header.width <= kMaxImageDimension && header.height >= 1 &&
           header.height <= kMaxImageDimension && header.width * header.height <= kMaxImagePixels;
}

// The decoder of exactly the format the header showed: SDL_image's own
// detection tries more formats than the header check knows.
SDL_Surface* decodeAs(ImageFormat format, SDL_IOStream* stream) {
    switch (format) {
        case ImageFormat::Png:
            return IMG_LoadPNG_IO(stream);
        case ImageFormat::Jpeg:
            return IMG_LoadJPG_IO(stream);
        case ImageFormat::Gif:
            return IMG_LoadGIF_IO(stream);
        case ImageFormat::Bmp:
            return IMG_LoadBMP_IO(stream);
        case ImageFormat::Qoi:
            return IMG_LoadQOI_IO(stream);
        case ImageFormat::Tga:
            return IMG_LoadTGA_IO(stream);
        // decodeImageBytes turns this format away before it opens a stream; the null result would
        // count as a failed decode.
        case ImageFormat::Unknown:
            break;
    }
    return nullptr;
}

// The surface as RGBA32, at most kMaxUploadDimension on each side. Consumes
// `surface`; null on failure.
SDL_Surface* toUploadSurface(SDL_Surface* surface) {
    // The conversion makes a new surface, so the source is destroyed whether or not it worked.
    SDL_Surface* converted = SDL_ConvertSurface(surface, SDL_PIXELFORMAT_RGBA32);
    SDL_DestroySurface(surface);
    if (converted == nullptr) {
        return nullptr;
    }
    const int longest = std::max(converted->w, converted->h);
    if (longest <= kMaxUploadDimension) {
        return converted;
    }
    // One factor for both sides keeps the aspect ratio. Were the limit 1000, a 4000 x 3 surface
    // would get 0.25 and become 1000 x 1 (0.75 + 0.5, cut to 1). At 4000 x 1 the height would be
    // cut to 0, which the max raises to 1.
    const double scale = static_cast<double>(kMaxUploadDimension) / longest;
    const int width = std::max(1, static_cast<int>(converted->w * scale + 0.5));
    const int height = std::max(1, static_cast<int>(converted->h * scale + 0.5));
    SDL_Surface* scaled = SDL_ScaleSurface(converted, std::min(width, kMaxUploadDimension),
                                           std::min(height, kMaxUploadDimension), SDL_SCALEMODE_LINEAR);
    SDL_DestroySurface(converted);
    return scaled;
}

void setFailure(DecodeFailure* failure, DecodeFailure value) {
    if (failure != nullptr) {
        *failure = value;
    }
}

}  // namespace

// Every check comes before the result is touched. Only the pixels, size and opacity are filled in;
// the result's url and success are left to the caller.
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
        // Rows are copied one by one because a surface may pad them. At width 3 with a pitch of
        // 16, row 2 is read from byte 32 and written at byte 24.
        for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
            std::memcpy(result.pixels.data() + y * rowBytes, source + y * pitch, rowBytes);
        }
        result.width = width;
        result.height = height;
        result.opaque = true;
        // RGBA32 names the byte order, so alpha is byte 3 of each pixel on any platform. The first
        // value below 255 settles the answer.
        for (std::size_t at = 3; at < result.pixels.size(); at += 4) {
            if (result.pixels[at] != 0xFF) {
                result.opaque = false;
                break;
            }
        }
        return true;
    } catch (const std::exception&) {
        // std::bad_alloc from the buffer: the image simply fails.
        return false;
    }
}

bool readImageFile(const std::filesystem::path& path, std::string& bytes) {
    try {
        // Not blocking: a FIFO opens at once, and is refused below.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat info {};
        // Checking the open descriptor rather than the path means the file checked is the file
        // read. The size limit holds before the buffer is allocated.
        bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
                  static_cast<std::uintmax_t>(info.st_size) <= kMaxImageFileBytes;
        if (ok) {
            bytes.assign(static_cast<std::size_t>(info.st_size), '\0');
            std::size_t filled = 0;
            // A read may return fewer bytes than asked for, so it repeats until the buffer is
            // full. Bytes appended after the size was taken are not read.
            while (filled < bytes.size()) {
                const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    ok = got == 0;  // a file that shrank meanwhile ends early
                    break;
                }
                filled += static_cast<std::size_t>(got);
            }
            // Drops the zero filling that no read replaced. An empty file succeeds with empty
            // bytes.
            bytes.resize(filled);
        }
        ::close(fd);
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

bool decodeImageBytes(std::string_view bytes, bool tgaByName, ImageResult& result, DecodeFailure* failure) {
    setFailure(failure, DecodeFailure::None);
    const ImageHeader header = readImageHeader(bytes, tgaByName);
    if (header.format == ImageFormat::Unknown) {
        setFailure(failure, DecodeFailure::UnknownFormat);
        return false;
    }
    if (!fitsLimits(header)) {
        // A header cut short or malformed has no size at all.
        const bool sized = header.width > 0 && header.height > 0;
        setFailure(failure, sized ? DecodeFailure::TooLarge : DecodeFailure::Corrupt);
        return false;
    }
    // Only the checked frame reaches the GIF decoder.
    const std::string gif =
        header.format == ImageFormat::Gif ? singleFrameGif(bytes, findGifFirstFrame(bytes)) : std::string();
    const std::string_view input = header.format == ImageFormat::Gif ? std::string_view(gif) : bytes;
    // The stream reads this memory in place, so `gif` must live until the stream is closed. A GIF
    // without a usable first frame gives an empty string, hence no stream and Corrupt.
    SDL_IOStream* stream = input.empty() ? nullptr : SDL_IOFromConstMem(input.data(), input.size());
    if (stream == nullptr) {
        setFailure(failure, DecodeFailure::Corrupt);
        return false;
    }
    SDL_Surface* loaded = decodeAs(header.format, stream);
    // The format loaders leave the stream open, so it is closed here on success and failure alike.
    SDL_CloseIO(stream);
    if (loaded == nullptr) {
        setFailure(failure, DecodeFailure::Corrupt);
        return false;
    }
    // The header was checked, the decoder allocated: they must agree.
    if (loaded->w != header.width || loaded->h != header.height) {
        SDL_DestroySurface(loaded);
        setFailure(failure, DecodeFailure::Corrupt);
        return false;
    }
    // `loaded` is gone after this call, even when it fails. The size in the result is the one
    // after shrinking, not the header's.
    SDL_Surface* upload = toUploadSurface(loaded);
    const bool packed = upload != nullptr && packSurfacePixels(upload, result);
    SDL_DestroySurface(upload);
    if (!packed) {
        setFailure(failure, DecodeFailure::Corrupt);
    }
    return packed;
}

bool decodeImageFile(const std::filesystem::path& path, ImageResult& result, DecodeFailure* failure) {
    std::string bytes;
    if (!readImageFile(path, bytes)) {
        setFailure(failure, DecodeFailure::Unreadable);
        return false;
    }
    // The extension matters only for TGA, whose header has no signature to recognise it by.
    // Lowering the case lets "photo.TGA" count too.
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return decodeImageBytes(bytes, extension == ".tga", result, failure);
}

}  // namespace cache
