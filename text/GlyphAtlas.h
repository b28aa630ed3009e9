// Glyph images of the library's faces, rendered by FreeType from glyph ids
// (colour bitmaps and layers too) into rectangles of ImGui's font atlas, so
// shaped text is drawn with the same texture as the rest of the GUI. Owned by
// TextSystem; frame thread only.
#pragma once

#include <cstdint>
#include <unordered_map>

struct ImFontAtlas;
struct ImFontAtlasRect;

namespace text {

class FontLibrary;

struct AtlasGlyph {
    int rect = -1;      // ImGui atlas rectangle; -1: nothing to draw (a space)
    float left = 0.0f;  // image's top-left from the glyph origin, in pixels
    float top = 0.0f;
    float width = 0.0f;  // image size on screen, in pixels
    float height = 0.0f;
    bool color = false;  // drawn in its own colours, not in the text colour
};

class GlyphAtlas {
public:
    explicit GlyphAtlas(FontLibrary& fonts) : fonts(fonts) {}

    // The glyph `id` of face `face` at text size `pixels`, rendered into
    // `atlas` the first time it is asked for (again when the atlas lost its
    // rectangle). Null when the glyph cannot be rendered; the caller skips it.
    // `where`, when given, receives the glyph's place in the atlas (the one
    // look-up of it a drawn glyph needs); left as it is for a glyph with no
    // image.
    const AtlasGlyph* glyph(ImFontAtlas* atlas, std::uint16_t face, std::uint32_t id, int pixels,
                            ImFontAtlasRect* where = nullptr);

    std::size_t size() const { return glyphs.size(); }

    // Most glyphs kept; past it the atlas's rectangles are given back and
    // glyphs are rendered again as they are drawn.
    static constexpr std::size_t maxGlyphs = 8192;

private:
    FontLibrary& fonts;
    std::unordered_map<std::uint64_t, AtlasGlyph> glyphs;

    bool render(ImFontAtlas* atlas, std::uint16_t face, std::uint32_t id, int pixels, AtlasGlyph& out);
    void clear(ImFontAtlas* atlas);
};

}  // namespace text
