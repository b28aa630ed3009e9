/*
 * Produces image files as byte strings, all but the special cases showing one quadrant pattern.
 * encodeTestImage sends GIF and TGA to encoders written here and the other formats to SDL, which
 * encodes into a memory stream. All of them take their pixels from quadrantAt, so
 * testImageColourAt gives the expected colour whatever the format. The remaining encoders build
 * files for special cases: a cheap large bitmap, a PNG whose size claim is false, and an SVG. The
 * byte helpers differ in order: put16 and put32 write the low byte first, putBe32 the high byte
 * first as PNG requires.
 */
#include "support/TestImages.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>

#include <fstream>
#include <vector>

namespace {

// Indexed by quadrantAt. The GIF encoder also writes this array as its palette, so a quadrant
// number serves directly as a pixel value.
constexpr Rgba kQuadrantColours[4] = {
    {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};

// Gives 0 and 1 for the top half, 2 and 3 for the bottom. For odd sizes the right and bottom parts
// are larger: at width 5, columns 0 and 1 are left and 2 to 4 are right. A 1 x 1 image is all
// quadrant 3, white.
int quadrantAt(int x, int y, int width, int height) {
    return (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
}

void put16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// A GIF with a four-colour palette whose LZW stream stays uncompressed: a
// clear code before every second pixel keeps every code three bits wide.
std::string encodeGif(int width, int height) {
    std::string out = "GIF89a";
    put16(out, static_cast<unsigned>(width));
    put16(out, static_cast<unsigned>(height));
    out.push_back(static_cast<char>(0x81));  // global colour table of 4 entries
    out.push_back(0);
    out.push_back(0);
    for (const Rgba& colour : kQuadrantColours) {
        out.push_back(static_cast<char>(colour.r));
        out.push_back(static_cast<char>(colour.g));
        out.push_back(static_cast<char>(colour.b));
    }
    out.push_back(0x2C);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<unsigned>(width));
    put16(out, static_cast<unsigned>(height));
    out.push_back(0);
    const int minimumCodeSize = 2;
    out.push_back(static_cast<char>(minimumCodeSize));

    // The pixel values are 0 to 3, clear is 4 and end is 5, so everything fits in three bits.
    const unsigned clearCode = 1u << minimumCodeSize;
    const unsigned endCode = clearCode + 1;
    std::string data;
    std::uint32_t bits = 0;
    int bitCount = 0;
    // Packs codes from the low bit up and carries leftovers over. Codes 4, 0, 0 make nine bits:
    // the byte 0x04 goes out and one bit stays for the next call.
    auto emit = [&](unsigned code) {
        bits |= code << bitCount;
        bitCount += 3;
        while (bitCount >= 8) {
            data.push_back(static_cast<char>(bits & 0xFF));
            bits >>= 8;
            bitCount -= 8;
        }
    };
    // Starting at 2 makes the first pixel emit a clear code, which opens the stream. Clearing
    // after every two pixels stops the decoder's table from growing to the point where it would
    // expect four-bit codes.
    int sinceClear = 2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (sinceClear == 2) {
                emit(clearCode);
                sinceClear = 0;
            }
            emit(static_cast<unsigned>(quadrantAt(x, y, width, height)));
            ++sinceClear;
        }
    }
    emit(endCode);
    if (bitCount > 0) {
        data.push_back(static_cast<char>(bits & 0xFF));
    }
    // GIF data travels in blocks with a one-byte length, hence at most 255 bytes each: 600 bytes
    // become 255, 255 and 90. The zero byte after the loop ends the list.
    for (std::size_t offset = 0; offset < data.size(); offset += 255) {
        const std::size_t length = std::min<std::size_t>(255, data.size() - offset);
        out.push_back(static_cast<char>(length));
        out.append(data, offset, length);
    }
    out.push_back(0);
    out.push_back(0x3B);
    return out;
}

// An uncompressed 32-bit TGA stored top row first. TGA has no signature:
// decoders know it only by the file name's extension.
std::string encodeTga(int width, int height) {
    std::string out(12, '\0');
    out[2] = 2;  // uncompressed true colour
    put16(out, static_cast<unsigned>(width));
    put16(out, static_cast<unsigned>(height));
    out.push_back(32);
    out.push_back(0x28);  // 8 alpha bits, top-left origin
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // TGA stores each pixel as blue, green, red, alpha.
            const Rgba c = testImageColourAt(x, y, width, height);
            out.push_back(static_cast<char>(c.b));
            out.push_back(static_cast<char>(c.g));
            out.push_back(static_cast<char>(c.r));
            out.push_back(static_cast<char>(c.a));
        }
    }
    return out;
}

std::string encodeWithSdl(TestImageFormat format, int width, int height) {
    SDL_Surface* surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr) {
        return {};
    }
    for (int y = 0; y < height; ++y) {
        // Rows are found through pitch, which may be larger than width * 4.
        auto* row = static_cast<std::uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < width; ++x) {
            const Rgba c = testImageColourAt(x, y, width, height);
            row[x * 4 + 0] = c.r;
            row[x * 4 + 1] = c.g;
            row[x * 4 + 2] = c.b;
            row[x * 4 + 3] = c.a;
        }
    }
    SDL_IOStream* io = SDL_IOFromDynamicMem();
    bool saved = false;
    if (io != nullptr) {
        switch (format) {
            case TestImageFormat::Png:
                // Passing false keeps the stream open after saving, because the bytes are still to
                // be read from it.
                saved = IMG_SavePNG_IO(surface, io, false);
                break;
            case TestImageFormat::Jpeg:
                saved = IMG_SaveJPG_IO(surface, io, false, 95);
                break;
            case TestImageFormat::Bmp:
                saved = SDL_SaveBMP_IO(surface, io, false);
                break;
            default:
                break;
        }
    }
    std::string bytes;
    if (saved) {
        // This memory belongs to the stream, so it is copied into bytes before SDL_CloseIO frees
        // it.
        const auto* memory = static_cast<const char*>(SDL_GetPointerProperty(
            SDL_GetIOProperties(io), SDL_PROP_IOSTREAM_DYNAMIC_MEMORY_POINTER, nullptr));
        const Sint64 size = SDL_GetIOSize(io);
        if (memory != nullptr && size > 0) {
            bytes.assign(memory, static_cast<std::size_t>(size));
        }
    }
    if (io != nullptr) {
        SDL_CloseIO(io);
    }
    SDL_DestroySurface(surface);
    return bytes;
}

}  // namespace

Rgba testImageColourAt(int x, int y, int width, int height) {
    return kQuadrantColours[quadrantAt(x, y, width, height)];
}

std::string encodeTestImage(TestImageFormat format, int width, int height) {
    switch (format) {
        case TestImageFormat::Gif:
            return encodeGif(width, height);
        case TestImageFormat::Tga:
            return encodeTga(width, height);
        default:
            return encodeWithSdl(format, width, height);
    }
}

std::string encodeMonochromeBmp(int width, int height) {
    // BMP rows are padded to a multiple of four bytes: width 33 gives (33 + 31) / 32 = 2 words, so
    // 8 bytes.
    const std::uint32_t rowBytes = ((static_cast<std::uint32_t>(width) + 31) / 32) * 4;
    // File header, info header and a palette of two four-byte entries: 62 bytes in all.
    const std::uint32_t dataOffset = 14 + 40 + 8;
    const std::uint32_t dataSize = rowBytes * static_cast<std::uint32_t>(height);
    std::string out = "BM";
    out.reserve(dataOffset + dataSize);
    put32(out, dataOffset + dataSize);
    put32(out, 0);
    put32(out, dataOffset);
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(width));
    put32(out, static_cast<std::uint32_t>(-height));  // negative: top row first
    put16(out, 1);
    put16(out, 1);  // one bit per pixel
    put32(out, 0);  // no compression
    put32(out, dataSize);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 2);
    put32(out, 0);
    put32(out, 0x00000000);  // palette: black, white
    put32(out, 0x00FFFFFF);
    // Set bits select palette entry 1, white, for the first row; the zero bytes after it select
    // black. The height must be at least 1.
    out.append(rowBytes, static_cast<char>(0xFF));
    out.append(static_cast<std::size_t>(dataSize - rowBytes), '\0');
    return out;
}

namespace {

void putBe32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Works bit by bit without a table. Subtracting the low bit from zero gives a mask of all ones or
// all zeros, which applies the polynomial only when that bit is set.
std::uint32_t crc32Of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// The length counts the data alone, while the checksum covers type and data. The type must have
// four characters.
void putPngChunk(std::string& out, const char* type, const std::string& data) {
    putBe32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    putBe32(out, crc32Of(typed));
}

}  // namespace

std::string encodePngClaiming(std::uint32_t width, std::uint32_t height) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    putBe32(header, width);
    putBe32(header, height);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
    putPngChunk(out, "IHDR", header);
    // zlib: one stored deflate block of 16 zero bytes, then its Adler-32.
    std::string body("\x78\x01\x01\x10\x00\xef\xff", 7);
    // Must stay at 16 bytes, as the block header above states that length and its complement.
    body.append(16, '\0');
    // Over 16 zero bytes the low Adler sum stays 1 and the high one gains 1 per byte, reaching 16
    // or 0x0010.
    putBe32(body, 0x00100001u);
    putPngChunk(out, "IDAT", body);
    putPngChunk(out, "IEND", "");
    return out;
}

std::string encodeSvg(int width, int height) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
           std::to_string(height) + "\"><rect width=\"100%\" height=\"100%\" fill=\"red\"/></svg>\n";
}

// An error while creating folders is not checked by itself, since opening the file then fails and
// the result shows it. Closing before the check makes a failed flush count too.
bool writeTestFile(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}
