#include "cache/ImageHeader.h"

#include <cstddef>

namespace cache {

namespace {

// Bounds-checked reads over the file's bytes: every accessor says whether the
// bytes were there.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data(data) {}

    std::size_t size() const { return data.size(); }
    bool has(std::size_t offset, std::size_t count) const {
        return offset <= data.size() && count <= data.size() - offset;
    }
    std::uint32_t u8(std::size_t offset) const { return static_cast<unsigned char>(data[offset]); }
    std::uint32_t u16le(std::size_t offset) const { return u8(offset) | (u8(offset + 1) << 8); }
    std::uint32_t u16be(std::size_t offset) const { return (u8(offset) << 8) | u8(offset + 1); }
    std::uint32_t u32le(std::size_t offset) const { return u16le(offset) | (u16le(offset + 2) << 16); }
    std::uint32_t u32be(std::size_t offset) const { return (u16be(offset) << 16) | u16be(offset + 2); }
    bool startsWith(std::string_view prefix, std::size_t offset = 0) const {
        return has(offset, prefix.size()) && data.substr(offset, prefix.size()) == prefix;
    }

private:
    std::string_view data;
};

ImageHeader sized(ImageFormat format, std::int64_t width, std::int64_t height) {
    return ImageHeader{format, width, height};
}

// The signature, then IHDR as the first chunk (stb_image also takes Apple's
// CgBI chunk before it).
ImageHeader readPng(const Bytes& b) {
    std::size_t chunk = 8;
    if (b.has(chunk, 8) && b.startsWith("CgBI", chunk + 4)) {
        const std::uint32_t length = b.u32be(chunk);
        if (length > b.size()) {
            return sized(ImageFormat::Png, 0, 0);
        }
        chunk += 12 + static_cast<std::size_t>(length);
    }
    if (!b.has(chunk, 16) || b.u32be(chunk) != 13 || !b.startsWith("IHDR", chunk + 4)) {
        return sized(ImageFormat::Png, 0, 0);
    }
    return sized(ImageFormat::Png, b.u32be(chunk + 8), b.u32be(chunk + 12));
}

// Walks the segments up to the first frame header. Only the segments the
// decoder itself skips or reads before a frame are passed; any other marker,
// or bytes between segments, makes the header malformed, so the decoder can
// never find a frame header this walk did not see.
ImageHeader readJpeg(const Bytes& b) {
    const ImageHeader malformed = sized(ImageFormat::Jpeg, 0, 0);
    std::size_t pos = 2;
    for (;;) {
        if (!b.has(pos, 1) || b.u8(pos) != 0xFF) {
            return malformed;
        }
        while (b.has(pos, 1) && b.u8(pos) == 0xFF) {
            ++pos;
        }
        if (!b.has(pos, 3)) {
            return malformed;
        }
        const std::uint32_t marker = b.u8(pos);
        const std::uint32_t length = b.u16be(pos + 1);
        if (length < 2) {
            return malformed;
        }
        const std::size_t segment = pos + 1;
        // Baseline, extended and progressive frames: the ones the decoder knows.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (length < 7 || !b.has(segment, 7)) {
                return malformed;
            }
            return sized(ImageFormat::Jpeg, b.u16be(segment + 5), b.u16be(segment + 3));
        }
        const bool skipped = marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xFE ||
                             (marker >= 0xE0 && marker <= 0xEF);
        if (!skipped) {
            return malformed;
        }
        pos = segment + length;
    }
}

// The first image descriptor after the screen, the global colour table and any
// extension blocks; its size is what the decoder allocates for the first frame.
ImageHeader readGif(const Bytes& b) {
    const ImageHeader malformed = sized(ImageFormat::Gif, 0, 0);
    if (!b.has(6, 7)) {
        return malformed;
    }
    std::size_t pos = 13;
    const std::uint32_t screenFlags = b.u8(10);
    if (screenFlags & 0x80) {
        pos += 3u << ((screenFlags & 0x07) + 1);
    }
    for (;;) {
        if (!b.has(pos, 1)) {
            return malformed;
        }
        const std::uint32_t introducer = b.u8(pos);
        if (introducer == 0x21) {  // extension: label, then sub-blocks up to an empty one
            pos += 2;
            for (;;) {
                if (!b.has(pos, 1)) {
                    return malformed;
                }
                const std::uint32_t blockLength = b.u8(pos);
                pos += 1 + blockLength;
                if (blockLength == 0) {
                    break;
                }
            }
            continue;
        }
        if (introducer != 0x2C) {  // the trailer before any image, or stray bytes
            return malformed;
        }
        if (!b.has(pos + 1, 9)) {
            return malformed;
        }
        const std::uint32_t flags = b.u8(pos + 9);
        std::size_t codeSize = pos + 10;
        if (flags & 0x80) {
            codeSize += 3u << ((flags & 0x07) + 1);
        }
        // The decoder refuses a bad code size only after it took the frame:
        // refuse it here so that it cannot go on to a later descriptor.
        if (!b.has(codeSize, 1) || b.u8(codeSize) < 1 || b.u8(codeSize) > 11) {
            return malformed;
        }
        return sized(ImageFormat::Gif, b.u16le(pos + 5), b.u16le(pos + 7));
    }
}

// The info header after the 14-byte file header: the old core header has
// 16-bit sizes, every later one signed 32-bit sizes (a negative height means
// rows stored top first).
ImageHeader readBmp(const Bytes& b) {
    if (!b.has(14, 4)) {
        return sized(ImageFormat::Bmp, 0, 0);
    }
    const std::uint32_t infoSize = b.u32le(14);
    if (infoSize == 12 && b.has(18, 4)) {
        return sized(ImageFormat::Bmp, b.u16le(18), b.u16le(20));
    }
    if (infoSize >= 40 && b.has(18, 8)) {
        const auto width = static_cast<std::int32_t>(b.u32le(18));
        const auto height = static_cast<std::int32_t>(b.u32le(22));
        const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
        return sized(ImageFormat::Bmp, width < 0 ? 0 : width, rows);
    }
    return sized(ImageFormat::Bmp, 0, 0);
}

ImageHeader readQoi(const Bytes& b) {
    if (!b.has(4, 8)) {
        return sized(ImageFormat::Qoi, 0, 0);
    }
    return sized(ImageFormat::Qoi, b.u32be(4), b.u32be(8));
}

// 18 bytes: id length, colour map type, image type, colour map (5), origin (4),
// width, height, depth, descriptor.
ImageHeader readTga(const Bytes& b) {
    if (!b.has(0, 18)) {
        return {};
    }
    const std::uint32_t type = b.u8(2);
    const bool knownType = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    if (!knownType || b.u8(1) > 1) {
        return {};
    }
    return sized(ImageFormat::Tga, b.u16le(12), b.u16le(14));
}

}  // namespace

ImageHeader readImageHeader(std::string_view bytes, bool tgaByName) {
    const Bytes b(bytes);
    if (b.startsWith("\x89PNG\r\n\x1a\n")) {
        return readPng(b);
    }
    if (b.startsWith("\xFF\xD8")) {
        return readJpeg(b);
    }
    if (b.startsWith("GIF87a") || b.startsWith("GIF89a")) {
        return readGif(b);
    }
    if (b.startsWith("BM")) {
        return readBmp(b);
    }
    if (b.startsWith("qoif")) {
        return readQoi(b);
    }
    if (tgaByName) {
        return readTga(b);
    }
    return {};
}

const char* imageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png:
            return "PNG";
        case ImageFormat::Jpeg:
            return "JPG";
        case ImageFormat::Gif:
            return "GIF";
        case ImageFormat::Bmp:
            return "BMP";
        case ImageFormat::Qoi:
            return "QOI";
        case ImageFormat::Tga:
            return "TGA";
        case ImageFormat::Unknown:
            break;
    }
    return "";
}

}  // namespace cache
