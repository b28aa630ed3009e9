#include "cache/ImageHeader.h"

#include "cache/GifFirstFrame.h"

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

// Checks the first frame's LZW codes the way SDL_image's decoder reads them
// (least significant bit first across the sub-blocks, the code size growing
// with the table): a literal first and after every clear code, never a code beyond
// the next free table entry, up to an end code. The decoder follows other
// codes into table cycles and writes past its stack, so a frame holding one
// is refused. `pos` is the offset of the minimum code size byte.
bool lzwCodesValid(const Bytes& b, std::size_t pos) {
    constexpr int kMaxCodeBits = 12;
    const int minimumCodeSize = static_cast<int>(b.u8(pos));
    const int clearCode = 1 << minimumCodeSize;
    const int endCode = clearCode + 1;
    int codeSize = minimumCodeSize + 1;
    int nextCode = clearCode + 2;
    int codeSizeLimit = 2 * clearCode;
    bool expectLiteral = true;
    bool atStart = true;

    std::size_t block = pos + 1;
    std::size_t blockEnd = block;  // one past the current sub-block's data
    std::size_t byte = block;
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (;;) {
        while (bitCount < codeSize) {
            if (byte == blockEnd) {
                // Data that ends without an end code: past its last whole
                // code the decoder reads stale bytes as one more code.
                if (!b.has(blockEnd, 1) || b.u8(blockEnd) == 0) {
                    return false;
                }
                block = blockEnd;
                byte = block + 1;
                blockEnd = byte + b.u8(block);
                if (!b.has(byte, blockEnd - byte)) {
                    return false;
                }
            }
            bits |= b.u8(byte++) << bitCount;
            bitCount += 8;
        }
        const int code = static_cast<int>(bits & ((1u << codeSize) - 1));
        bits >>= codeSize;
        bitCount -= codeSize;
        // The decoder takes the code after a clear code as a pixel, whatever
        // it is (only at the very start does it skip further clear codes).
        if (expectLiteral) {
            if (code == clearCode && atStart) {
                continue;
            }
            if (code >= clearCode) {
                return false;
            }
            expectLiteral = false;
            atStart = false;
            continue;
        }
        if (code == clearCode) {
            codeSize = minimumCodeSize + 1;
            nextCode = clearCode + 2;
            codeSizeLimit = 2 * clearCode;
            expectLiteral = true;
            continue;
        }
        if (code == endCode) {
            return true;
        }
        if (code > nextCode) {
            return false;
        }
        if (nextCode < (1 << kMaxCodeBits)) {
            ++nextCode;
            if (nextCode >= codeSizeLimit && codeSizeLimit < (1 << kMaxCodeBits)) {
                codeSizeLimit *= 2;
                ++codeSize;
            }
        }
    }
}

// The first image descriptor after the screen, the global colour table and any
// extension blocks; its size is what the decoder allocates for the frame.
ImageHeader readGif(const Bytes& b, std::string_view data) {
    const ImageHeader malformed = sized(ImageFormat::Gif, 0, 0);
    const GifFirstFrame frame = findGifFirstFrame(data);
    if (!frame.found) {
        return malformed;
    }
    // The sizes GIF allows (2 to 8 bits); the decoder mishandles 1 and
    // refuses others only after it took the frame.
    const std::uint32_t minimumCodeSize = b.u8(frame.codeSize);
    if (minimumCodeSize < 2 || minimumCodeSize > 8 || !lzwCodesValid(b, frame.codeSize)) {
        return malformed;
    }
    return sized(ImageFormat::Gif, frame.width, frame.height);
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
        return readGif(b, bytes);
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
