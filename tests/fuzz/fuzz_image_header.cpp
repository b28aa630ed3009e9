// Image files come from any server. Reads the header of arbitrary bytes and,
// when it shows a small image, decodes the bytes with the decoder of that
// format: the decoder must never make an image of another size than the
// header said, or the size check before decoding would not bound it.
#include "FuzzTarget.h"

#include "cache/GifFirstFrame.h"
#include "cache/ImageDecoding.h"
#include "cache/ImageHeader.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz_image_header {

namespace {

// Decoded only below this many pixels, to keep every run quick.
constexpr std::int64_t kFuzzDecodePixels = 256 * 256;

SDL_Surface* decodeAs(cache::ImageFormat format, SDL_IOStream* stream) {
    switch (format) {
        case cache::ImageFormat::Png:
            return IMG_LoadPNG_IO(stream);
        case cache::ImageFormat::Jpeg:
            return IMG_LoadJPG_IO(stream);
        case cache::ImageFormat::Gif:
            return IMG_LoadGIF_IO(stream);
        case cache::ImageFormat::Bmp:
            return IMG_LoadBMP_IO(stream);
        case cache::ImageFormat::Qoi:
            return IMG_LoadQOI_IO(stream);
        case cache::ImageFormat::Tga:
            return IMG_LoadTGA_IO(stream);
        case cache::ImageFormat::Unknown:
            break;
    }
    return nullptr;
}

}  // namespace

ORBALUNE_FUZZ_TARGET(image_header) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const bool tgaByName : {false, true}) {
        const cache::ImageHeader header = cache::readImageHeader(bytes, tgaByName);
        if (header.width < 0 || header.height < 0 ||
            (header.format == cache::ImageFormat::Unknown && (header.width != 0 || header.height != 0))) {
            std::abort();
        }
        if (header.width < 1 || header.height < 1 || header.width > kFuzzDecodePixels ||
            header.height > kFuzzDecodePixels || header.width * header.height > kFuzzDecodePixels) {
            continue;
        }
        // The GIF decoder is given the first frame alone, as the client does.
        const std::string gif = header.format == cache::ImageFormat::Gif
                                    ? cache::singleFrameGif(bytes, cache::findGifFirstFrame(bytes))
                                    : std::string(bytes);
        SDL_IOStream* stream = SDL_IOFromConstMem(gif.data(), gif.size());
        SDL_Surface* surface = decodeAs(header.format, stream);
        SDL_CloseIO(stream);
        if (surface != nullptr) {
            if (surface->w != header.width || surface->h != header.height) {
                std::abort();
            }
            SDL_DestroySurface(surface);
        }
        cache::ImageResult result;
        if (cache::decodeImageBytes(bytes, tgaByName, result) &&
            result.pixels.size() != static_cast<std::size_t>(result.width) * result.height * 4) {
            std::abort();
        }
    }
    return 0;
}

}  // namespace fuzz_image_header
