/*
 * Turns a glyph id, face and pixel size into an image in ImGui's font atlas, and remembers where
 * it went. A look-up first asks the atlas whether the remembered rectangle still exists, and
 * renders into the same entry again if not. Rendering loads the glyph through FreeType, scales
 * bitmap strikes, reserves a rectangle and converts the pixels to the texture's format. The map
 * holds rectangle ids, not pixels, so the rectangles must be given back to the atlas before the
 * map is emptied.
 */
#include "text/GlyphAtlas.h"

#include "text/FontLibrary.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace text {

namespace {

// Largest glyph image drawn, in pixels a side: a bigger one (a hostile
// font, a huge size) is not drawn.
constexpr int maxGlyphSide = 1024;

std::uint64_t glyphKey(std::uint16_t face, std::uint32_t id, int pixels) {
    // The face takes bits 48 to 63, the size bits 32 to 47 and the id the low 32, so the fields
    // cannot overlap: face 2, size 16, id 5 gives 0x0002001000000005.
    return (static_cast<std::uint64_t>(face) << 48) | (static_cast<std::uint64_t>(pixels & 0xFFFF) << 32) |
           id;
}

// Writes one pixel of straight (not premultiplied) colour.
void put(ImTextureData* texture, unsigned char* pixel, unsigned r, unsigned g, unsigned b, unsigned a) {
    // Any other format is written as one byte of alpha a pixel, and the colour is dropped.
    if (texture->Format == ImTextureFormat_RGBA32) {
        pixel[0] = static_cast<unsigned char>(r);
        pixel[1] = static_cast<unsigned char>(g);
        pixel[2] = static_cast<unsigned char>(b);
        pixel[3] = static_cast<unsigned char>(a);
    } else {
        pixel[0] = static_cast<unsigned char>(a);
    }
}

}  // namespace

const AtlasGlyph* GlyphAtlas::glyph(ImFontAtlas* atlas, std::uint16_t face, std::uint32_t id, int pixels,
                                    ImFontAtlasRect* where) {
    const std::uint64_t key = glyphKey(face, id, pixels);
    auto found = glyphs.find(key);
    ImFontAtlasRect rect;
    if (where == nullptr) {
        where = &rect;
    }
    if (found != glyphs.end()) {
        // A negative rectangle marks a glyph without an image, which stays valid whatever happened
        // to the atlas.
        if (found->second.rect < 0 || atlas->GetCustomRect(found->second.rect, where)) {
            return &found->second;
        }
        // The atlas was cleared or rebuilt: render it again.
        if (!render(atlas, face, id, pixels, found->second)) {
            glyphs.erase(found);
            return nullptr;
        }
        // The new rectangle is looked up again because `where` still has to be filled for the
        // caller.
        const bool placed = found->second.rect < 0 || atlas->GetCustomRect(found->second.rect, where);
        return placed ? &found->second : nullptr;
    }
    // Emptying the map ends the life of every entry handed out before, so a returned pointer must
    // not be kept across a later call.
    if (glyphs.size() >= maxGlyphs) {
        clear(atlas);
    }
    // Rendered into a local first, so a glyph that fails leaves no entry and is tried again at the
    // next request.
    AtlasGlyph made;
    if (!render(atlas, face, id, pixels, made)) {
        return nullptr;
    }
    const AtlasGlyph* kept = &glyphs.emplace(key, made).first->second;
    return kept->rect < 0 || atlas->GetCustomRect(kept->rect, where) ? kept : nullptr;
}

void GlyphAtlas::clear(ImFontAtlas* atlas) {
    for (const auto& [key, entry] : glyphs) {
        if (entry.rect >= 0) {
            atlas->RemoveCustomRect(entry.rect);
        }
    }
    glyphs.clear();
}

bool GlyphAtlas::render(ImFontAtlas* atlas, std::uint16_t faceIndex, std::uint32_t id, int pixels,
                        AtlasGlyph& out) {
    const LoadedFace* loaded = fonts.face(faceIndex);
    if (loaded == nullptr || atlas == nullptr) {
        return false;
    }
    FT_Face face = loaded->face;
    // FT_Load_Glyph works at the face's current size, so the size has to be set before each load.
    fonts.setTextSize(faceIndex, pixels);
    FT_Int32 flags = loaded->color ? FT_LOAD_COLOR : 0;
    flags |= loaded->bitmapOnly ? FT_LOAD_DEFAULT : FT_LOAD_TARGET_LIGHT;
    if (FT_Load_Glyph(face, id, flags) != 0) {
        return false;
    }
    FT_GlyphSlot slot = face->glyph;
    if (loaded->emboldened && slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        // Bold from a regular face: strokes thickened by a 24th of the em,
        // as FreeType's own emboldening; advances are the shaper's.
        const FT_Pos strength = FT_MulFix(face->units_per_EM, face->size->metrics.y_scale) / 24;
        // The strength is in 26.6 units: an em of 48 pixels is 3072, which gives 128, or two
        // pixels.
        FT_Outline_EmboldenXY(&slot->outline, strength, strength);
    }
    // Rendering replaces the outline with a bitmap, so it has to come after the emboldening.
    // Glyphs loaded as bitmaps skip it.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_LIGHT) != 0) {
        return false;
    }
    const FT_Bitmap& bitmap = slot->bitmap;
    // With an em of 32 pixels and a strike of 128 the scale is 0.25, so an image 136 pixels wide
    // becomes 34. Outlines are already rendered at the wanted size.
    const float scale =
        loaded->bitmapOnly ? fonts.emPixels(pixels) / static_cast<float>(loaded->strikePixels) : 1.0f;
    out = AtlasGlyph{};
    out.color = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    out.left = static_cast<float>(slot->bitmap_left) * scale;
    // FreeType counts bitmap_top upwards from the baseline, while screen y grows downwards, hence
    // the sign.
    out.top = -static_cast<float>(slot->bitmap_top) * scale;
    const int sourceWidth = static_cast<int>(bitmap.width);
    const int sourceHeight = static_cast<int>(bitmap.rows);
    // Counts as success with `rect` still -1, so a space is remembered and not loaded again each
    // time.
    if (sourceWidth == 0 || sourceHeight == 0) {
        return true;  // nothing to draw
    }
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.pixel_mode != FT_PIXEL_MODE_BGRA &&
        bitmap.pixel_mode != FT_PIXEL_MODE_MONO) {
        return false;
    }
    const int width = std::max(1, static_cast<int>(std::lround(sourceWidth * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(sourceHeight * scale)));
    if (width > maxGlyphSide || height > maxGlyphSide) {
        return false;
    }
    ImFontAtlasRect rect;
    const ImFontAtlasRectId rectId = atlas->AddCustomRect(width, height, &rect);
    if (rectId == ImFontAtlasRectId_Invalid) {
        return false;
    }
    atlas->TexPixelsUseColors = atlas->TexPixelsUseColors || out.color;
    // Read only after AddCustomRect, because adding a rectangle can make the atlas grow and move
    // to another texture.
    ImTextureData* texture = atlas->TexData;
    const int pitch = std::abs(bitmap.pitch);
    // Source pixel (x, y) as premultiplied BGRA.
    const auto sample = [&](int x, int y, unsigned* bgra) {
        const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * pitch;
        if (bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
            for (int c = 0; c < 4; ++c) {
                bgra[c] = row[x * 4 + c];
            }
        } else {
            // Mono rows hold eight pixels a byte, leftmost in the highest bit: x = 10 is bit 5 of
            // byte 1. The bit becomes 0 or 255, the same range as grey coverage.
            const unsigned a = bitmap.pixel_mode == FT_PIXEL_MODE_MONO
                                   ? ((row[x >> 3] >> (7 - (x & 7))) & 1u) * 255u
                                   : row[x];
            bgra[0] = bgra[1] = bgra[2] = bgra[3] = a;
        }
    };
    for (int y = 0; y < height; ++y) {
        unsigned char* target = static_cast<unsigned char*>(texture->GetPixelsAt(rect.x, rect.y + y));
        for (int x = 0; x < width; ++x) {
            // The source pixels under this one, averaged (a box filter for
            // bitmaps scaled down; one pixel when not scaled).
            const int x0 = static_cast<int>(x / scale);
            const int y0 = static_cast<int>(y / scale);
            // At scale 0.25, a source 135 wide gives 34 columns. Column 33 starts at 132 and would
            // end at 136, so the clamp stops it at 135. The lower bound keeps at least one source
            // pixel, so `count` is not zero.
            const int x1 = std::clamp(static_cast<int>(std::ceil((x + 1) / scale)), x0 + 1, sourceWidth);
            const int y1 = std::clamp(static_cast<int>(std::ceil((y + 1) / scale)), y0 + 1, sourceHeight);
            unsigned sum[4] = {0, 0, 0, 0};
            unsigned count = 0;
            for (int sy = std::min(y0, sourceHeight - 1); sy < y1; ++sy) {
                for (int sx = std::min(x0, sourceWidth - 1); sx < x1; ++sx) {
                    unsigned bgra[4];
                    sample(sx, sy, bgra);
                    for (int c = 0; c < 4; ++c) {
                        sum[c] += bgra[c];
                    }
                    ++count;
                }
            }
            const unsigned a = sum[3] / count;
            unsigned char* pixel = target + x * texture->BytesPerPixel;
            if (!out.color) {
                put(texture, pixel, 255, 255, 255, a);
            } else if (a == 0) {
                put(texture, pixel, 0, 0, 0, 0);
            } else {
                // Un-premultiplied for the renderer's straight-alpha blending.
                const auto straight = [&](unsigned value) { return std::min(255u, (value * 255u) / sum[3]); };
                // The sums are in BGRA order, so index 2 is red. Dividing by the alpha sum weights
                // each source pixel by its opacity: a red sum of 200 over an alpha sum of 400
                // gives 127. The branch above has ruled out a zero alpha sum.
                put(texture, pixel, straight(sum[2]), straight(sum[1]), straight(sum[0]), a);
            }
        }
    }
    // Set last, so a glyph that failed on the way never carries a rectangle.
    out.rect = rectId;
    out.width = static_cast<float>(width);
    out.height = static_cast<float>(height);
    return true;
}

}  // namespace text
