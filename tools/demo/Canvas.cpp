#include "Canvas.h"

#include <algorithm>
#include <cmath>

namespace demo {
namespace {

struct Glyph {
    char c;
    uint8_t rows[7];
};

// 5x7 glyphs, one byte per row, bit 4 the leftmost column.
const Glyph kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

const uint8_t* glyphRows(char c) {
    if (c >= 'a' && c <= 'z' && c != 'x') c = static_cast<char>(c - 'a' + 'A');
    for (const Glyph& g : kFont) {
        if (g.c == c) return g.rows;
    }
    return glyphRows('?');
}

uint8_t mix(uint8_t a, uint8_t b, double t) { return static_cast<uint8_t>(std::lround(a + (b - a) * t)); }

}  // namespace

Canvas::Canvas(int width, int height)
    : w(std::max(1, width)), h(std::max(1, height)), pixels(static_cast<size_t>(w) * h * 3, 0) {}

Rgb Canvas::pixel(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
}

void Canvas::fillVerticalGradient(Rgb top, Rgb bottom) {
    for (int y = 0; y < h; ++y) {
        const double t = h > 1 ? static_cast<double>(y) / (h - 1) : 0.0;
        fillRect(0, y, w, 1, {mix(top.r, bottom.r, t), mix(top.g, bottom.g, t), mix(top.b, bottom.b, t)});
    }
}

void Canvas::fillRect(int x, int y, int width, int height, Rgb colour) {
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(w, x + width), y1 = std::min(h, y + height);
    for (int yy = y0; yy < y1; ++yy) {
        uint8_t* row = pixels.data() + static_cast<size_t>(yy) * w * 3;
        for (int xx = x0; xx < x1; ++xx) {
            row[xx * 3] = colour.r;
            row[xx * 3 + 1] = colour.g;
            row[xx * 3 + 2] = colour.b;
        }
    }
}

void Canvas::frame(int thickness, Rgb colour) {
    fillRect(0, 0, w, thickness, colour);
    fillRect(0, h - thickness, w, thickness, colour);
    fillRect(0, 0, thickness, h, colour);
    fillRect(w - thickness, 0, thickness, h, colour);
}

int Canvas::textWidth(const std::string& text, int scale) {
    return text.empty() ? 0 : static_cast<int>(text.size()) * 6 * scale - scale;
}

void Canvas::drawText(int x, int y, int scale, const std::string& text, Rgb colour) {
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* rows = glyphRows(text[i]);
        const int gx = x + static_cast<int>(i) * 6 * scale;
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                if (rows[row] & (0x10 >> col))
                    fillRect(gx + col * scale, y + row * scale, scale, scale, colour);
            }
        }
    }
}

void Canvas::drawLabel(const std::vector<std::string>& lines, Rgb ink, Rgb panel) {
    const int margin = std::max(2, std::min(w, h) / 16);
    int widest = 1;
    for (const auto& line : lines) widest = std::max(widest, textWidth(line, 1));
    const int count = static_cast<int>(lines.size());
    int scale = std::max(1, (w - 4 * margin) / widest);
    scale = std::max(1, std::min(scale, (h - 4 * margin) / std::max(1, count * 9)));
    const int lineHeight = 9 * scale;
    const int blockHeight = count * lineHeight - 2 * scale;
    int panelWidth = std::min(w - 2 * margin, textWidth(lines.empty() ? "" : lines[0], scale));
    for (const auto& line : lines) panelWidth = std::max(panelWidth, textWidth(line, scale));
    const int px = (w - panelWidth) / 2 - 2 * scale, py = (h - blockHeight) / 2 - 2 * scale;
    fillRect(px, py, panelWidth + 4 * scale, blockHeight + 4 * scale, panel);
    for (int i = 0; i < count; ++i) {
        const int tx = (w - textWidth(lines[static_cast<size_t>(i)], scale)) / 2;
        drawText(tx, (h - blockHeight) / 2 + i * lineHeight, scale, lines[static_cast<size_t>(i)], ink);
    }
}

Rgb colourFromHue(double hue, double saturation, double value) {
    hue = std::fmod(std::fmod(hue, 360.0) + 360.0, 360.0);
    const double c = value * saturation;
    const double x = c * (1 - std::fabs(std::fmod(hue / 60.0, 2.0) - 1));
    const double m = value - c;
    double r = 0, g = 0, b = 0;
    if (hue < 60)
        r = c, g = x;
    else if (hue < 120)
        r = x, g = c;
    else if (hue < 180)
        g = c, b = x;
    else if (hue < 240)
        g = x, b = c;
    else if (hue < 300)
        r = x, b = c;
    else
        r = c, b = x;
    auto to8 = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return {to8(r + m), to8(g + m), to8(b + m)};
}

}  // namespace demo
