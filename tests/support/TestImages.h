// Image files made in memory for the image cache's tests and benchmarks:
// PNG, JPEG and BMP through SDL and SDL3_image, GIF and TGA (and large
// one-bit BMPs) written here byte by byte. Every image shows the same four
// quadrants: red top left, green top right, blue bottom left, white bottom
// right, all opaque.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

enum class TestImageFormat { Png, Jpeg, Gif, Bmp, Tga };

// The encoded file's bytes; empty when SDL could not encode it.
std::string encodeTestImage(TestImageFormat format, int width, int height);

// A one-bit-per-pixel BMP, black but for a white first row: cheap to write even
// at 8192 x 8192.
std::string encodeMonochromeBmp(int width, int height);

// A PNG whose header claims width x height (8-bit RGBA) over a tiny but
// valid compressed body: a decompression bomb for decoders that trust it.
std::string encodePngClaiming(std::uint32_t width, std::uint32_t height);

// An SVG document of the given size in user units, a few hundred bytes.
std::string encodeSvg(int width, int height);

// The colour the quadrant pattern has at (x, y), as R, G, B, A.
struct Rgba {
    std::uint8_t r, g, b, a;
};
Rgba testImageColourAt(int x, int y, int width, int height);

// Writes bytes to a file, creating its folders; false on any failure.
bool writeTestFile(const std::filesystem::path& path, const std::string& bytes);
