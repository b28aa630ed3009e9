/*
 * Draws glyphs from fixed-size bitmap strikes through ImGui's font loader callbacks. sourceInit
 * opens the face and leaves a SourceData in the source's FontLoaderData; the other callbacks read
 * it there until sourceDestroy frees it. For a baked size, bakedInit sets the line metrics and
 * bakedLoadGlyph loads a glyph at strike size, averages it down with scaleBitmap and packs it into
 * the atlas. handles() applies the same face test as sourceInit, on a file and without touching an
 * atlas.
 */
#include "app/ColorBitmapFontLoader.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// One font source: its own FreeType library (sources are set up and torn
// down one by one, so no count of users is kept) and the face with its
// largest bitmap strike selected; glyphs are scaled down from that strike.
struct SourceData {
    // Null marks what was not opened, so closeSource can run after a failure at any step of
    // sourceInit.
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    float strikeHeight = 0.0f;  // pixels from the strike's ascender to its descender
};

// The face goes first: FT_Done_FreeType destroys the library's remaining faces with it, and
// closing one afterwards would touch freed memory.
void closeSource(SourceData* data) {
    if (data->face != nullptr) {
        FT_Done_Face(data->face);
    }
    if (data->library != nullptr) {
        FT_Done_FreeType(data->library);
    }
    delete data;
}

// A face with outlines fails the first test even when it carries colour strikes too. A pass means
// strike 0 exists, which sourceInit's search relies on.
bool isColorBitmapFace(FT_Face face) {
    return !FT_IS_SCALABLE(face) && FT_HAS_FIXED_SIZES(face) && FT_HAS_COLOR(face) &&
           face->num_fixed_sizes > 0;
}

// FontLoaderData is set only once everything has succeeded; each failure frees the half-built
// data. FreeType reads the font from src->FontData without copying it, so those bytes must outlive
// the face.
bool sourceInit(ImFontAtlas*, ImFontConfig* src) {
    auto* data = new SourceData;
    if (FT_Init_FreeType(&data->library) != 0 ||
        FT_New_Memory_Face(data->library, static_cast<const FT_Byte*>(src->FontData),
                           static_cast<FT_Long>(src->FontDataSize), static_cast<FT_Long>(src->FontNo),
                           &data->face) != 0 ||
        FT_Select_Charmap(data->face, FT_ENCODING_UNICODE) != 0 || !isColorBitmapFace(data->face)) {
        closeSource(data);
        return false;
    }
    // Strike 0 stands until a taller one turns up, and a tie keeps the earlier: heights 32, 136,
    // 128 select index 1.
    int largest = 0;
    for (int i = 1; i < data->face->num_fixed_sizes; ++i) {
        if (data->face->available_sizes[i].height > data->face->available_sizes[largest].height) {
            largest = i;
        }
    }
    // A height of zero must not get through, since the scales below divide by strikeHeight.
    if (FT_Select_Size(data->face, largest) != 0 || data->face->available_sizes[largest].height <= 0) {
        closeSource(data);
        return false;
    }
    data->strikeHeight = static_cast<float>(data->face->available_sizes[largest].height);
    src->FontLoaderData = data;
    return true;
}

// Clearing the pointer makes a second call do nothing; the null test also covers a source whose
// init failed.
void sourceDestroy(ImFontAtlas*, ImFontConfig* src) {
    if (src->FontLoaderData != nullptr) {
        closeSource(static_cast<SourceData*>(src->FontLoaderData));
        src->FontLoaderData = nullptr;
    }
}

// FreeType returns index 0 for a character the font lacks.
bool sourceContainsGlyph(ImFontAtlas*, ImFontConfig* src, ImWchar codepoint) {
    const auto* data = static_cast<const SourceData*>(src->FontLoaderData);
    return FT_Get_Char_Index(data->face, codepoint) != 0;
}

// The source's text height in pixels for a baked size: a merged source keeps
// its size relative to the font it is merged into.
float sourceSize(const ImFontConfig* src, const ImFontBaked* baked) {
    // With a first source of 16 px, a merged one of 20 px and a baked size of 32, the result is 32
    // * 20 / 16 = 40. A merged source with SizePixels 0 takes the baked size as it is.
    float size = baked->Size;
    if (src->MergeMode && src->SizePixels != 0.0f) {
        size *= src->SizePixels / baked->ContainerFont->Sources[0]->SizePixels;
    }
    return size;
}

// Only an unmerged source sets the line metrics, so a merged emoji font cannot change the line
// height of the text around it.
bool bakedInit(ImFontAtlas*, ImFontConfig* src, ImFontBaked* baked, void*) {
    if (!src->MergeMode) {
        const auto* data = static_cast<const SourceData*>(src->FontLoaderData);
        const float scale = sourceSize(src, baked) / data->strikeHeight;
        // FreeType's metrics are in 1/64 pixel. Both are rounded away from the baseline: at a
        // strike height of 128 and size 16, an ascender of 100 px gives 12.5, so 13, and a
        // descender of -28 px gives -3.5, so -4.
        baked->Ascent = std::ceil(static_cast<float>(data->face->size->metrics.ascender) / 64.0f * scale);
        baked->Descent = std::floor(static_cast<float>(data->face->size->metrics.descender) / 64.0f * scale);
    }
    return true;
}

// Straight-alpha RGBA of the glyph bitmap scaled to width x height, each
// target pixel the average of the strike pixels it covers. FreeType's BGRA
// is premultiplied, which is what averaging needs; grey bitmaps are white
// with coverage as alpha.
std::vector<unsigned char> scaleBitmap(const FT_Bitmap& bitmap, int width, int height) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    const int sourceWidth = static_cast<int>(bitmap.width);
    const int sourceHeight = static_cast<int>(bitmap.rows);
    const bool bgra = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    for (int y = 0; y < height; ++y) {
        // Integer bounds make the rows tile the source without gaps: 128 rows onto 20 give 0-6,
        // 6-12, 12-19 and so on. When enlarging, a span could be empty, so at least one row is
        // taken; the columns work the same way.
        const int top = y * sourceHeight / height;
        const int bottom = std::max(top + 1, (y + 1) * sourceHeight / height);
        for (int x = 0; x < width; ++x) {
            const int left = x * sourceWidth / width;
            const int right = std::max(left + 1, (x + 1) * sourceWidth / width);
            float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // premultiplied R, G, B, A
            for (int sy = top; sy < bottom; ++sy) {
                // Rows lie pitch bytes apart, which may be more than the pixels need.
                const unsigned char* row = bitmap.buffer + static_cast<ptrdiff_t>(sy) * bitmap.pitch;
                for (int sx = left; sx < right; ++sx) {
                    if (bgra) {
                        const unsigned char* p = row + sx * 4;
                        sum[0] += p[2];
                        sum[1] += p[1];
                        sum[2] += p[0];
                        sum[3] += p[3];
                    } else {
                        // Coverage in all four sums is premultiplied white, so the division below
                        // turns it back into 255 for each colour.
                        const float a = row[sx];
                        sum[0] += a;
                        sum[1] += a;
                        sum[2] += a;
                        sum[3] += a;
                    }
                }
            }
            const float count = static_cast<float>((bottom - top) * (right - left));
            const float alpha = sum[3] / count;
            unsigned char* out = &pixels[(static_cast<size_t>(y) * width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                // Undoes the premultiplication: an average colour of 64 at alpha 128 becomes
                // 127.5, stored as 128. Fully transparent pixels become black instead of dividing
                // by zero.
                const float straight = alpha > 0.0f ? sum[c] / count * 255.0f / alpha : 0.0f;
                out[c] = static_cast<unsigned char>(std::min(255.0f, straight + 0.5f));
            }
            out[3] = static_cast<unsigned char>(std::min(255.0f, alpha + 0.5f));
        }
    }
    return pixels;
}

// False means no glyph: the font lacks it, it failed to load or the atlas has no room. The loaded
// bitmap lives in the face's single glyph slot, which the next FT_Load_Glyph overwrites, so its
// pixels are copied out within this call.
bool bakedLoadGlyph(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, void*, ImWchar codepoint,
                    ImFontGlyph* outGlyph, float* outAdvanceX) {
    const auto* data = static_cast<const SourceData*>(src->FontLoaderData);
    const FT_UInt index = FT_Get_Char_Index(data->face, codepoint);
    if (index == 0 || FT_Load_Glyph(data->face, index, FT_LOAD_COLOR) != 0) {
        return false;
    }
    const FT_GlyphSlot slot = data->face->glyph;
    // Sizes are worked out in target pixels and divided by the density at the end. A size of 16 at
    // density 2 from a 128 px strike gives a scale of 0.25.
    const float density = src->RasterizerDensity * baked->RasterizerDensity;
    // Strike pixels to target pixels.
    const float scale = sourceSize(src, baked) * density / data->strikeHeight;
    // Rounded in target pixels: at that scale an advance of 135 px gives 33.75, so 34, which is 17
    // units at density 2.
    const float advance = std::round(static_cast<float>(slot->advance.x) / 64.0f * scale) / density;
    // A caller that passes outAdvanceX gets the advance alone; outGlyph is not touched and nothing
    // is packed.
    if (outAdvanceX != nullptr) {
        *outAdvanceX = advance;
        return true;
    }
    outGlyph->Codepoint = codepoint;
    outGlyph->AdvanceX = advance;

    const FT_Bitmap& bitmap = slot->bitmap;
    // A blank glyph, such as a space, keeps its advance and has no image. Other pixel modes stop
    // here too, because scaleBitmap reads anything but BGRA as one byte per pixel.
    if (bitmap.width == 0 || bitmap.rows == 0 ||
        (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA && bitmap.pixel_mode != FT_PIXEL_MODE_GRAY)) {
        return true;
    }
    // At least one pixel each way, since scaleBitmap divides by both.
    const int width = std::max(1, static_cast<int>(std::lround(static_cast<float>(bitmap.width) * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(static_cast<float>(bitmap.rows) * scale)));
    const ImFontAtlasRectId packId = ImFontAtlasPackAddRect(atlas, width, height);
    if (packId == ImFontAtlasRectId_Invalid) {
        return false;
    }
    ImTextureRect* rect = ImFontAtlasPackGetRect(atlas, packId);
    const std::vector<unsigned char> pixels = scaleBitmap(bitmap, width, height);

    // Placed like ImGui's own loaders place glyphs, on whole target pixels so
    // the image is not resampled again when drawn.
    const float referenceSize = baked->ContainerFont->Sources[0]->SizePixels;
    // GlyphOffset is given at the first source's size: an offset of 2 at 16 px becomes 4 at a
    // baked size of 32.
    const float offsetScale = referenceSize != 0.0f ? baked->Size / referenceSize : 1.0f;
    const float offsetX = std::round(src->GlyphOffset.x * offsetScale * density) / density;
    const float offsetY = std::round((src->GlyphOffset.y * offsetScale + baked->Ascent) * density) / density;
    const float left = std::round(static_cast<float>(slot->bitmap_left) * scale) / density;
    // bitmap_top counts upwards from the baseline while ImGui's y grows downwards, hence the minus
    // below. With an ascent of 13 and a scaled top of 12, the image starts 1 below the line's top.
    const float top = std::round(static_cast<float>(slot->bitmap_top) * scale) / density;
    outGlyph->X0 = left + offsetX;
    outGlyph->Y0 = -top + offsetY;
    // The extent comes from the rounded bitmap size, so one bitmap pixel covers exactly one target
    // pixel.
    outGlyph->X1 = outGlyph->X0 + static_cast<float>(width) / density;
    outGlyph->Y1 = outGlyph->Y0 + static_cast<float>(height) / density;
    outGlyph->Visible = true;
    // Grey glyphs stay uncoloured and so take the text colour.
    outGlyph->Colored = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    outGlyph->PackId = packId;
    ImFontAtlasBakedSetFontGlyphBitmap(atlas, baked, src, outGlyph, rect, pixels.data(),
                                       ImTextureFormat_RGBA32, width * 4);
    return true;
}

ImFontLoader makeLoader() {
    ImFontLoader loader;
    loader.Name = "Orbalune colour bitmaps";
    loader.FontSrcInit = sourceInit;
    loader.FontSrcDestroy = sourceDestroy;
    loader.FontSrcContainsGlyph = sourceContainsGlyph;
    loader.FontBakedInit = bakedInit;
    loader.FontBakedLoadGlyph = bakedLoadGlyph;
    return loader;
}

}  // namespace

// Built at the first call; C++ runs this initialisation once even when threads arrive together.
const ImFontLoader* ColorBitmapFontLoader::get() {
    static const ImFontLoader loader = makeLoader();
    return &loader;
}

// Each call has its own FreeType library, so calls on different threads share no FreeType state.
bool ColorBitmapFontLoader::handles(const char* path, int index) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return false;
    }
    FT_Face face = nullptr;
    const bool result = FT_New_Face(library, path, index, &face) == 0 && isColorBitmapFace(face);
    if (face != nullptr) {
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return result;
}
