#include "cache/ImageDecoding.h"
#include "cache/ImageHeader.h"

#include "support/TempDir.h"
#include "support/TestImages.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using cache::ImageResult;

void expectQuadrants(const ImageResult& result, int tolerance) {
    const int w = result.width;
    const int h = result.height;
    const int points[4][2] = {{1, 1}, {w - 2, 1}, {1, h - 2}, {w - 2, h - 2}};
    for (const auto& point : points) {
        const Rgba want = testImageColourAt(point[0], point[1], w, h);
        const std::uint8_t* got =
            result.pixels.data() + (static_cast<std::size_t>(point[1]) * w + point[0]) * 4;
        SCOPED_TRACE(testing::Message() << "pixel " << point[0] << "," << point[1]);
        EXPECT_NEAR(got[0], want.r, tolerance);
        EXPECT_NEAR(got[1], want.g, tolerance);
        EXPECT_NEAR(got[2], want.b, tolerance);
        EXPECT_EQ(got[3], 255);
    }
}

TEST(ImageDecodingTest, DecodesEveryFormatToTightRgba) {
    struct Case {
        const char* name;
        TestImageFormat format;
        const char* fileName;
        int tolerance;
    };
    const Case cases[] = {
        {"PNG", TestImageFormat::Png, "a.png", 0},
        {"JPEG", TestImageFormat::Jpeg, "a.jpg", 40},
        {"GIF", TestImageFormat::Gif, "a.gif", 0},
        {"BMP", TestImageFormat::Bmp, "a.bmp", 0},
        {"TGA", TestImageFormat::Tga, "a.tga", 0},
        // Formats are told apart by content, whatever the file is called.
        {"PNG as .bin", TestImageFormat::Png, "b.bin", 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = encodeTestImage(c.format, 30, 22);
        ASSERT_FALSE(bytes.empty()) << SDL_GetError();
        ASSERT_TRUE(writeTestFile(dir.path() / c.fileName, bytes));
        ImageResult result;
        ASSERT_TRUE(cache::decodeImageFile(dir.path() / c.fileName, result));
        EXPECT_EQ(result.width, 30);
        EXPECT_EQ(result.height, 22);
        ASSERT_EQ(result.pixels.size(), 30u * 22u * 4u);
        expectQuadrants(result, c.tolerance);
        EXPECT_TRUE(result.opaque);
    }
}

TEST(ImageDecodingTest, TgaIsOnlyKnownByItsExtension) {
    TempDir dir;
    const std::string bytes = encodeTestImage(TestImageFormat::Tga, 8, 8);
    ASSERT_TRUE(writeTestFile(dir.path() / "image.bin", bytes));
    ImageResult result;
    EXPECT_FALSE(cache::decodeImageFile(dir.path() / "image.bin", result));
}

// Sides up to 8192 and 8192 x 4096 pixels in all are decoded; what is larger
// than 2048 on a side comes out scaled down to fit, in proportion.
TEST(ImageDecodingTest, SizeLimits) {
    struct Case {
        int width;
        int height;
        bool accepted;
        int decodedWidth;
        int decodedHeight;
    };
    const Case cases[] = {
        {8192, 4096, true, 2048, 1024}, {4096, 8192, true, 1024, 2048}, {8192, 4097, false, 0, 0},
        {8192, 8192, false, 0, 0},      {8193, 10, false, 0, 0},        {10, 8193, false, 0, 0},
        {2048, 2048, true, 2048, 2048}, {4097, 3, true, 2048, 1},       {1, 1, true, 1, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const auto path = dir.path() / "mono.bmp";
        ASSERT_TRUE(writeTestFile(path, encodeMonochromeBmp(c.width, c.height)));
        ImageResult result;
        cache::DecodeFailure failure = cache::DecodeFailure::None;
        ASSERT_EQ(cache::decodeImageFile(path, result, &failure), c.accepted);
        EXPECT_EQ(failure, c.accepted ? cache::DecodeFailure::None : cache::DecodeFailure::TooLarge);
        if (c.accepted) {
            EXPECT_EQ(result.width, c.decodedWidth);
            EXPECT_EQ(result.height, c.decodedHeight);
            ASSERT_EQ(result.pixels.size(), static_cast<std::size_t>(c.decodedWidth) * c.decodedHeight * 4);
            if (c.decodedWidth == c.width) {
                EXPECT_EQ(result.pixels.front(), 255) << "the first row is white";
            }
            if (c.decodedHeight > 2) {
                EXPECT_EQ(result.pixels[result.pixels.size() - 4], 0) << "the last row is black";
            }
        }
    }
}

TEST(ImageDecodingTest, ScaledDownImageKeepsItsPicture) {
    TempDir dir;
    ASSERT_TRUE(writeTestFile(dir.path() / "wide.png", encodeTestImage(TestImageFormat::Png, 3840, 2160)));
    ImageResult result;
    ASSERT_TRUE(cache::decodeImageFile(dir.path() / "wide.png", result));
    EXPECT_EQ(result.width, 2048);
    EXPECT_EQ(result.height, 1152);
    expectQuadrants(result, 0);
}

// Formats SDL_image would recognise by content but the header check does not
// know are refused, however small.
TEST(ImageDecodingTest, FormatsWithoutHeaderCheckAreRefused) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"small.svg", encodeSvg(16, 16)},
        {"small.bin", encodeSvg(16, 16)},
        {"portable.pnm", "P1\n2 2\n1 0 0 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeTestFile(dir.path() / c.name, c.bytes));
        ImageResult result;
        cache::DecodeFailure failure = cache::DecodeFailure::None;
        EXPECT_FALSE(cache::decodeImageFile(dir.path() / c.name, result, &failure));
        EXPECT_EQ(failure, cache::DecodeFailure::UnknownFormat);
    }
}

// GIFs found by fuzzing whose LZW codes make SDL_image's decoder write past
// its stack (a crash, or worse): refused before they reach it.
TEST(ImageDecodingTest, GifsThatOverrunTheDecoderAreRefused) {
    const std::string cases[] = {
        // A table cycle: a code after a clear code that is no pixel.
        std::string("\x47\x49\x46\x38\x37\x61\x06\x04\xff\xff\x00\x00\xf7\x2c\x00\x00\x02\x42\x4d\x00\x02\x00"
                    "\x02\x02\x21\x00\x00\x00\x88\x88\x88\x88\x88\x88\x88\x7d\xdb\xdb\xdb\xdb\xdb\xdb\xdb\x00"
                    "\x08\x00\x00\x00\x00\x00\x47\x00\x00\x00\x00\x00\x00\x01",
                    58),
        // A minimum code size of 1 bit.
        std::string("\x47\x49\x46\x38\x39\x61\xfd\x01\x00\x00\x00\x02\x00\x2c\x08\x00\x00\x01\x01\x30\x01\x00"
                    "\x01\x01\x01\x00\x09\x6a\x6a\x6a\x6a\x6a\x01\x01\x01\x01",
                    36),
    };
    for (const std::string& gif : cases) {
        ImageResult result;
        cache::DecodeFailure failure = cache::DecodeFailure::None;
        EXPECT_FALSE(cache::decodeImageBytes(gif, false, result, &failure));
        EXPECT_EQ(failure, cache::DecodeFailure::Corrupt);
    }
}

// The decoder reads a GIF's blocks its own way: it skips stray bytes between
// them and takes one byte past an empty control block as the next block's
// length, so it could decode another frame than the one whose size was
// checked (a 0-wide one it wrote through a null row). Only the checked frame
// reaches it, with that frame's transparency.
TEST(ImageDecodingTest, GifDecodesTheFrameWhoseSizeWasChecked) {
    // 2 x 1, two colours (red, green), index 1 transparent; codes: clear 0 1 end.
    const std::string transparent(
        "GIF89a\x02\x00\x01\x00\x80\x00\x00"
        "\xff\x00\x00\x00\xff\x00"
        "\x21\xf9\x04\x01\x00\x00\x01\x00"
        "\x2c\x00\x00\x00\x00\x02\x00\x01\x00\x00"
        "\x02\x02\x44\x0a\x00\x3b",
        43);
    // Found by fuzzing: an empty control block, then stray bytes and a second
    // descriptor the decoder would have taken.
    const std::string stray = std::string(
        "\x47\x49\x46\x38\x39\x61\x00\x22\x00\x09\x00\x00\xff\x21\xf9\x00\x21\x00\x00\x2c\x00\xfa"
        "\xff\x2f\x01\x00\x02\x00\x00\x02\x31\x44\x00\x00\x47\x49\x01\x01\x61\x02\x00\xc1\x02\x00"
        "\x47\x49\x46\x38\x39\x61\x02\x00\x02\x00\x00\x00\x00\x2c\x80\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x02\x02\x00\xc1\x02\x00\x80\x00\x00\x00\xff\xfa\xff\x01\x00\x04\x00\x00"
        "\x02\x00\x00\x00\x00\x00\x00\x01\x01\x01\x01\x01\x02\x01\x00\x05\x3b\x44\x3b",
        107);

    ImageResult result;
    ASSERT_TRUE(cache::decodeImageBytes(transparent, false, result));
    ASSERT_EQ(result.width, 2);
    ASSERT_EQ(result.height, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(result.pixels.begin(), result.pixels.begin() + 4),
              (std::vector<std::uint8_t>{0xff, 0x00, 0x00, 0xff}));
    EXPECT_EQ(result.pixels[7], 0x00) << "the control block's transparent index is kept";

    const cache::ImageHeader header = cache::readImageHeader(stray, false);
    ImageResult strayResult;
    if (cache::decodeImageBytes(stray, false, strayResult)) {
        EXPECT_EQ(strayResult.width, header.width);
        EXPECT_EQ(strayResult.height, header.height);
    }
}

// A file larger than any image the cache downloads is not read at all.
TEST(ImageDecodingTest, OversizedFileIsNotRead) {
    TempDir dir;
    const auto path = dir.path() / "huge.png";
    std::string png = encodeTestImage(TestImageFormat::Png, 4, 4);
    png.resize(cache::kMaxImageFileBytes + 1, '\0');
    ASSERT_TRUE(writeTestFile(path, png));
    std::string bytes;
    EXPECT_FALSE(cache::readImageFile(path, bytes));
    EXPECT_TRUE(bytes.empty());
    ImageResult result;
    cache::DecodeFailure failure = cache::DecodeFailure::None;
    EXPECT_FALSE(cache::decodeImageFile(path, result, &failure));
    EXPECT_EQ(failure, cache::DecodeFailure::Unreadable);
}

TEST(ImageDecodingTest, UnreadableFilesFail) {
    TempDir dir;
    const std::string png = encodeTestImage(TestImageFormat::Png, 16, 16);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty.png", ""},
        {"text.png", "<html>not an image</html>"},
        {"truncated.png", png.substr(0, png.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeTestFile(dir.path() / c.name, c.bytes));
        ImageResult result;
        EXPECT_FALSE(cache::decodeImageFile(dir.path() / c.name, result));
    }
    ImageResult result;
    EXPECT_FALSE(cache::decodeImageFile(dir.path() / "missing.png", result));
}

TEST(ImageDecodingTest, WidePitchIsPackedTightly) {
    const int width = 3;
    const int height = 2;
    const int pitch = width * 4 + 8;
    std::vector<std::uint8_t> padded(static_cast<std::size_t>(pitch) * height, 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * 4; ++i) {
            padded[static_cast<std::size_t>(y) * pitch + i] = static_cast<std::uint8_t>(y * 100 + i);
        }
    }
    SDL_Surface* surface = SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_RGBA32, padded.data(), pitch);
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    ImageResult result;
    ASSERT_TRUE(cache::packSurfacePixels(surface, result));
    SDL_DestroySurface(surface);
    EXPECT_EQ(result.width, width);
    EXPECT_EQ(result.height, height);
    ASSERT_EQ(result.pixels.size(), static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * 4; ++i) {
            EXPECT_EQ(result.pixels[static_cast<std::size_t>(y) * width * 4 + i], y * 100 + i);
        }
    }
}

// The grid leaves out a card's fill under a picture only when no pixel of it
// lets the fill through; the row padding is no part of the picture.
TEST(ImageDecodingTest, OpaqueOnlyWhenEveryPixelIs) {
    struct Case {
        const char* name;
        int pixel;  // the pixel given another alpha, -1 for none
        std::uint8_t alpha;
        bool opaque;
    };
    const Case cases[] = {
        {"every alpha 255", -1, 0, true},
        {"first pixel clear", 0, 0, false},
        {"last pixel 254", 11, 254, false},
    };
    const int width = 4;
    const int height = 3;
    const int pitch = width * 4 + 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> padded(static_cast<std::size_t>(pitch) * height, 0x00);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4;
                padded[at + 3] = y * width + x == c.pixel ? c.alpha : 0xFF;
            }
        }
        SDL_Surface* surface =
            SDL_CreateSurfaceFrom(width, height, SDL_PIXELFORMAT_RGBA32, padded.data(), pitch);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        ImageResult result;
        ASSERT_TRUE(cache::packSurfacePixels(surface, result));
        SDL_DestroySurface(surface);
        EXPECT_EQ(result.opaque, c.opaque);
    }
}

TEST(ImageDecodingTest, RefusesSurfacesItCannotPack) {
    std::vector<std::uint8_t> buffer(64 * 4, 0);
    SDL_Surface* other = SDL_CreateSurfaceFrom(4, 4, SDL_PIXELFORMAT_ARGB8888, buffer.data(), 16);
    ASSERT_NE(other, nullptr) << SDL_GetError();
    ImageResult result;
    EXPECT_FALSE(cache::packSurfacePixels(other, result)) << "another pixel format";
    SDL_DestroySurface(other);

    // SDL refuses to make such a surface, so narrow the pitch afterwards.
    SDL_Surface* narrow = SDL_CreateSurfaceFrom(4, 4, SDL_PIXELFORMAT_RGBA32, buffer.data(), 16);
    ASSERT_NE(narrow, nullptr) << SDL_GetError();
    narrow->pitch = 12;
    EXPECT_FALSE(cache::packSurfacePixels(narrow, result)) << "pitch narrower than a row";
    narrow->pitch = 16;
    SDL_DestroySurface(narrow);

    EXPECT_FALSE(cache::packSurfacePixels(nullptr, result));
}

}  // namespace
