// Reading an image file's format and pixel size from its first bytes, before
// any decoder sees it, so that a file claiming a huge size is refused without
// a single pixel being allocated. Knows exactly the formats the cache decodes
// (PNG, JPEG, GIF, BMP, QOI, and TGA by the file name's extension); anything
// else is unknown. Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace cache {

enum class ImageFormat { Unknown, Png, Jpeg, Gif, Bmp, Qoi, Tga };

// What a header says. For GIF the size is that of the first frame, the only
// one decoded. A header that is recognised but cut short or malformed gives
// its format with a size of 0 x 0.
struct ImageHeader {
    ImageFormat format = ImageFormat::Unknown;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Reads the header from the file's bytes (the whole file, or as much of it as
// is there: a JPEG's size may follow long metadata segments). TGA has no
// signature: it is only tried when tgaByName is true and no other format
// matched. Never throws.
ImageHeader readImageHeader(std::string_view bytes, bool tgaByName);

// The format's name in SDL_image's terms ("PNG", "JPG", ...); "" for Unknown.
const char* imageFormatName(ImageFormat format);

}  // namespace cache
