// A screenshot the desktop driver saved, read back for its pixels. Test
// thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ScreenshotImage {
public:
    struct Rgb {
        std::uint8_t r, g, b;
        bool operator==(const Rgb&) const = default;
    };

    // Reads the PNG at `path`; valid() tells whether it could be read.
    explicit ScreenshotImage(const std::string& path);

    bool valid() const { return width > 0 && height > 0; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // Pixels whose every channel is within `tolerance` of `colour`.
    int countNear(Rgb colour, int tolerance) const;
    bool operator==(const ScreenshotImage& other) const {
        return width == other.width && height == other.height && pixels == other.pixels;
    }

private:
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;
};
