/*
 * Feeds hand-built and encoded image bytes to cache::readImageHeader and checks the format and
 * size it reports. The small helpers put numbers in the byte order each format wants, and the
 * builders on top of them wrap one interesting field in just enough surrounding header to reach
 * it. One test runs a table of whole, odd and broken headers; the other cuts real files short at
 * many lengths. Nothing here decodes a pixel, so sizes such as 30000x30000 cost nothing.
 */
#include "cache/ImageHeader.h"

#include "support/TestImages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cache::ImageFormat;
using cache::ImageHeader;
using cache::readImageHeader;

// The braces make a string of exactly two characters, so a zero byte stays part of it. 640 is
// 0x0280 and becomes 80 02; be16 gives 02 80.
std::string le16(unsigned value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }
std::string le32(std::uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }
std::string be16(unsigned value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }

// A JPEG's start up to its frame header, with the given segments before it.
std::string jpegWith(const std::string& segments, unsigned frameMarker, unsigned width, unsigned height) {
    std::string out = "\xFF\xD8" + segments;
    out += "\xFF";
    out.push_back(static_cast<char>(frameMarker));
    // The length 17 counts itself (2), the precision (1), height and width (2 each), the component
    // count (1) and the nine bytes appended below. JPEG stores the height before the width.
    out += be16(17) + "\x08" + be16(height) + be16(width) + "\x03";
    out.append(9, '\x11');
    return out;
}

std::string gifWith(const std::string& blocks) {
    // The explicit length 3 keeps the two zero bytes, at which a plain literal would end. The
    // screen is 10x10, so a reader that took the screen size for the frame size would show up.
    std::string out = "GIF89a" + le16(10) + le16(10) + std::string("\x80\x00\x00", 3);
    out.append(6, '\0');  // global colour table of two entries
    return out + blocks;
}

std::string gifDescriptor(unsigned width, unsigned height, char codeSize = 2) {
    std::string out = ",";
    out += le16(0);
    out += le16(0);
    out += le16(width);
    out += le16(height);
    out.push_back('\0');
    out.push_back(codeSize);
    // One data block of two bytes, the empty block that ends the data, and the trailer. The length
    // 5 is needed because of the zero byte inside.
    out.append("\x02\x44\x01\x00;", 5);
    return out;
}

std::string bmpWith(std::uint32_t infoSize, const std::string& size) {
    // The info header's size comes at byte 14 and the image size right after it. The caller
    // encodes that size, since the 12-byte header uses 16-bit fields and the longer ones 32-bit
    // fields.
    return "BM" + le32(0) + le32(0) + le32(0) + le32(infoSize) + size + std::string(32, '\0');
}

TEST(ImageHeaderTest, ReadsTheSizeOfEveryKnownFormat) {
    struct Case {
        const char* name;
        std::string bytes;
        bool tgaByName;
        ImageFormat format;
        // 64 bits, because a PNG width of 0xFFFFFFFF and a BMP height of 2147483648 do not fit a
        // signed 32-bit number.
        std::int64_t width;
        std::int64_t height;
    };
    // A recognised signature with an unusable header keeps its format and gives 0x0; unrecognised
    // bytes give Unknown. TGA is recognised only when the caller says the name calls for it, and
    // even then SVG text is not taken for one. A negative BMP height marks top-down rows, so -20
    // is reported as 20.
    const Case cases[] = {
        {"PNG", encodeTestImage(TestImageFormat::Png, 30, 22), false, ImageFormat::Png, 30, 22},
        {"JPEG", encodeTestImage(TestImageFormat::Jpeg, 30, 22), false, ImageFormat::Jpeg, 30, 22},
        {"GIF", encodeTestImage(TestImageFormat::Gif, 30, 22), false, ImageFormat::Gif, 30, 22},
        {"BMP", encodeTestImage(TestImageFormat::Bmp, 30, 22), false, ImageFormat::Bmp, 30, 22},
        {"TGA by name", encodeTestImage(TestImageFormat::Tga, 30, 22), true, ImageFormat::Tga, 30, 22},
        {"TGA not by name", encodeTestImage(TestImageFormat::Tga, 30, 22), false, ImageFormat::Unknown, 0, 0},
        {"PNG bomb", encodePngClaiming(30000, 30000), false, ImageFormat::Png, 30000, 30000},
        {"PNG beyond 31 bits", encodePngClaiming(0xFFFFFFFFu, 1), false, ImageFormat::Png, 0xFFFFFFFFu, 1},
        {"JPEG after metadata",
         jpegWith("\xFF\xE1" + be16(6) + "Exif" + "\xFF\xFE" + be16(3) + "x", 0xC2, 65500, 9), false,
         ImageFormat::Jpeg, 65500, 9},
        {"JPEG fill bytes", jpegWith("\xFF\xFF\xFF\xDB" + be16(2), 0xC0, 7, 5), false, ImageFormat::Jpeg, 7,
         5},
        {"JPEG lossless frame", jpegWith("", 0xC3, 7, 5), false, ImageFormat::Jpeg, 0, 0},
        {"JPEG unknown segment", jpegWith("\xFF\xC8" + be16(2), 0xC0, 7, 5), false, ImageFormat::Jpeg, 0, 0},
        {"JPEG bytes between segments", jpegWith("\xFF\xFE" + be16(2) + "zz", 0xC0, 7, 5), false,
         ImageFormat::Jpeg, 0, 0},
        {"JPEG segment past the end", "\xFF\xD8\xFF\xE0" + be16(500), false, ImageFormat::Jpeg, 0, 0},
        {"GIF first frame after extensions",
         gifWith("!\xF9\x04" + std::string(5, '\0') + gifDescriptor(40000, 3)), false, ImageFormat::Gif,
         40000, 3},
        {"GIF bad code size", gifWith(gifDescriptor(4, 4, 13)), false, ImageFormat::Gif, 0, 0},
        {"GIF without frame", gifWith(";"), false, ImageFormat::Gif, 0, 0},
        {"BMP top-down", bmpWith(40, le32(8193) + le32(static_cast<std::uint32_t>(-20))), false,
         ImageFormat::Bmp, 8193, 20},
        {"BMP most negative height", bmpWith(124, le32(1) + le32(0x80000000u)), false, ImageFormat::Bmp, 1,
         2147483648LL},
        {"BMP core header", bmpWith(12, le16(640) + le16(480)), false, ImageFormat::Bmp, 640, 480},
        {"BMP odd header", bmpWith(20, le32(640) + le32(480)), false, ImageFormat::Bmp, 0, 0},
        {"QOI", "qoif" + std::string("\x00\x01\x00\x00\x00\x00\x00\x02\x04\x00", 10), false, ImageFormat::Qoi,
         65536, 2},
        {"SVG", encodeSvg(23000, 23000), false, ImageFormat::Unknown, 0, 0},
        {"SVG named .tga", encodeSvg(23000, 23000), true, ImageFormat::Unknown, 0, 0},
        {"ICO", std::string("\0\0\1\0\1\0\x10\x10", 8) + std::string(30, '\0'), false, ImageFormat::Unknown,
         0, 0},
        {"empty", "", true, ImageFormat::Unknown, 0, 0},
        {"PNG signature only", "\x89PNG\r\n\x1a\n", false, ImageFormat::Png, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageHeader header = readImageHeader(c.bytes, c.tgaByName);
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
    }
}

// A truncated header of any format never reads past the bytes it is given
// (the sanitizers watch) and never yields a size.
TEST(ImageHeaderTest, EveryPrefixIsReadSafely) {
    const std::string files[] = {
        encodeTestImage(TestImageFormat::Png, 9, 9), encodeTestImage(TestImageFormat::Jpeg, 9, 9),
        encodeTestImage(TestImageFormat::Gif, 9, 9), encodeTestImage(TestImageFormat::Bmp, 9, 9),
        encodeTestImage(TestImageFormat::Tga, 9, 9)};
    for (const std::string& file : files) {
        // Stops one byte short of the whole file at most, and the cap of 700 bounds the number of
        // runs for larger files. Length 0 covers empty input.
        for (std::size_t length = 0; length < std::min<std::size_t>(file.size(), 700); ++length) {
            // A copy that ends at the cut, so that a read beyond it does not land unnoticed in the
            // rest of the file.
            const std::string prefix = file.substr(0, length);
            // With the TGA flag set, the TGA prefixes go through the TGA reading too instead of
            // ending as Unknown.
            const ImageHeader header = readImageHeader(prefix, true);
            // A prefix can already contain the complete size field, so 9 is as good as 0. Another
            // value would mean a width put together from incomplete bytes.
            EXPECT_TRUE(header.width == 0 || header.width == 9) << length;
        }
    }
}

}  // namespace
