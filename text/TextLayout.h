// Shaped text ready to draw: glyph ids of the library's faces with their
// positions, line by line, in visual order. Made by TextShaper, kept by
// TextSystem's layout cache; plain data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace text {

// Where lines sit in their box: Start is the left for left-to-right text and
// the right for right-to-left text, as a browser's text-align: start.
enum class TextAlign { Start, Left, Center, Right };

// The weight text is drawn in: the UI font's regular face, or its bold one
// (titles and headings), with fallback faces of the same weight.
enum class FontWeight : std::uint8_t { Regular, Bold };

struct PlacedGlyph {
    std::uint32_t id = 0;    // glyph index in the face
    std::uint16_t face = 0;  // FontLibrary face index
    // Pen position of the glyph's origin, in pixels from the line's left
    // end and baseline (y grows downwards).
    float x = 0.0f;
    float y = 0.0f;
    // Byte offset in the line's text of the cluster this glyph draws.
    std::uint32_t cluster = 0;
};

struct LayoutLine {
    std::uint32_t firstGlyph = 0;
    std::uint32_t glyphCount = 0;
    float width = 0.0f;  // advance of the line without trailing spaces
    bool rtl = false;    // paragraph direction: aligns the line at the right
    // The bytes of the source text the line draws (before any ellipsis).
    std::uint32_t textStart = 0;
    std::uint32_t textEnd = 0;
};

struct TextLayout {
    std::vector<PlacedGlyph> glyphs;
    std::vector<LayoutLine> lines;
    int pixels = 0;           // text size the glyphs were shaped at
    float lineHeight = 0.0f;  // baseline to baseline
    float ascent = 0.0f;      // top of a line to its baseline
    float width = 0.0f;       // the widest line
    bool cut = false;         // an ellipsis stands for text left out
};

}  // namespace text
