// An RGB picture in memory with the few drawing operations the generated
// catalogue images need: gradients, rectangles and text in a built-in 5x7
// bitmap font. Plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

class Canvas {
public:
    Canvas(int width, int height);

    int width() const { return w; }
    int height() const { return h; }
    Rgb pixel(int x, int y) const;
    const std::vector<uint8_t>& rgb() const { return pixels; }

    void fillVerticalGradient(Rgb top, Rgb bottom);
    void fillRect(int x, int y, int width, int height, Rgb colour);
    void frame(int thickness, Rgb colour);
    // Text in the built-in font (letters, digits and - . / : # x), each font
    // pixel drawn as scale x scale; other characters show as '?'.
    void drawText(int x, int y, int scale, const std::string& text, Rgb colour);
    static int textWidth(const std::string& text, int scale);
    static int textHeight(int scale) { return 7 * scale; }

    // Background, border and centred label lines, the largest scale that fits.
    void drawLabel(const std::vector<std::string>& lines, Rgb ink, Rgb panel);

private:
    int w, h;
    std::vector<uint8_t> pixels;  // row-major RGB, top row first
};

// A saturated colour for a hue in degrees, and a darker or lighter variant.
Rgb colourFromHue(double hue, double saturation, double value);

}  // namespace demo
