// An ImGui font loader for colour bitmap fonts (CBDT/sbix emoji such as Noto
// Color Emoji), which hold their glyphs as PNG images at a few fixed sizes
// only. ImGui's FreeType loader asks for the exact UI size, which such a
// font does not have, and gets empty glyphs; this one selects the font's
// largest strike and scales each glyph down to the text size. ImGuiLayer
// sets it on the fonts' sources; ImGui calls it on the frame thread while
// the atlas bakes a glyph (once per glyph and size).
#pragma once

struct ImFontLoader;

class ColorBitmapFontLoader {
public:
    // The loader for ImFontConfig::FontLoader; it lives for the program.
    static const ImFontLoader* get();

    // Whether the font file at `path` (face `index`) has only fixed-size
    // colour bitmaps, so get()'s loader must draw it. False for outline
    // fonts and for files FreeType cannot open. Any thread.
    static bool handles(const char* path, int index);
};
