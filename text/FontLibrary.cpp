#include "text/FontLibrary.h"

#include "platform/Platform.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

namespace text {

namespace {

// Faces a run of text may open: a hostile text of every script would
// otherwise open a file per script and keep it mapped.
constexpr std::size_t maxFaces = 48;

// Code points a face need not have: joiners and variation selectors are
// consumed by the shaper.
bool ignorable(char32_t c) {
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct CharSetDeleter {
    void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
using PatternPtr = std::unique_ptr<FcPattern, PatternDeleter>;
using FontSetPtr = std::unique_ptr<FcFontSet, FontSetDeleter>;
using CharSetPtr = std::unique_ptr<FcCharSet, CharSetDeleter>;

std::string stringOf(FcPattern* font, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(font, object, 0, &value) != FcResultMatch || value == nullptr) {
        return {};
    }
    return reinterpret_cast<const char*>(value);
}

// Outline fonts FreeType reads, and colour bitmap fonts.
bool usable(FcPattern* font) {
    FcBool scalable = FcFalse;
    FcBool color = FcFalse;
    FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
    FcPatternGetBool(font, FC_COLOR, 0, &color);
    if (!scalable && !color) {
        return false;
    }
    const std::string format = stringOf(font, FC_FONTFORMAT);
    return (format.empty() || format == "TrueType" || format == "CFF") && !stringOf(font, FC_FILE).empty();
}

}  // namespace

FontLibrary::FontLibrary(std::string primaryPath, int primaryIndex) {
    if (FT_Init_FreeType(&library) != 0) {
        library = nullptr;
        logError("FontLibrary::FontLibrary: FreeType did not start");
        return;
    }
    if (!primaryPath.empty()) {
        open(primaryPath, primaryIndex, false);
    }
    if (faces.empty()) {
        // No UI font given (or it would not open): the configuration's
        // sans-serif face.
        if (FcConfig* fc = fontconfig()) {
            PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
            if (pattern) {
                FcConfigSubstitute(fc, pattern.get(), FcMatchPattern);
                FcDefaultSubstitute(pattern.get());
                FcResult result = FcResultNoMatch;
                PatternPtr font(FcFontMatch(fc, pattern.get(), &result));
                if (font && usable(font.get())) {
                    int index = 0;
                    FcPatternGetInteger(font.get(), FC_INDEX, 0, &index);
                    open(stringOf(font.get(), FC_FILE), index, false);
                }
            }
        }
    }
    if (faces.empty()) {
        logWarn("FontLibrary::FontLibrary: No font for shaped text");
    }
}

FontLibrary::~FontLibrary() {
    for (LoadedFace& loaded : faces) {
        FT_Done_Face(loaded.face);
    }
    if (library != nullptr) {
        FT_Done_FreeType(library);
    }
    if (config != nullptr) {
        FcConfigDestroy(config);
    }
}

FcConfig* FontLibrary::fontconfig() {
    if (config == nullptr && !configFailed) {
        config = FcInitLoadConfigAndFonts();
        configFailed = config == nullptr;
        if (configFailed) {
            logWarn("FontLibrary::fontconfig: fontconfig did not load; no fallback fonts");
        }
    }
    return config;
}

std::size_t FontLibrary::open(const std::string& path, int index, bool color) {
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (faces[i].path == path && faces[i].face->face_index == index) {
            return i;
        }
    }
    if (library == nullptr || faces.size() >= maxFaces) {
        return SIZE_MAX;
    }
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), index, &face) != 0) {
        logWarn("FontLibrary::open: Cannot open %s", path.c_str());
        return SIZE_MAX;
    }
    LoadedFace loaded;
    loaded.face = face;
    loaded.path = path;
    loaded.family = face->family_name != nullptr ? face->family_name : "";
    loaded.color = color || FT_HAS_COLOR(face);
    if (!FT_IS_SCALABLE(face) && face->num_fixed_sizes > 0) {
        // The largest strike scales down best.
        int best = 0;
        for (int i = 1; i < face->num_fixed_sizes; ++i) {
            if (face->available_sizes[i].height > face->available_sizes[best].height) {
                best = i;
            }
        }
        if (FT_Select_Size(face, best) != 0) {
            FT_Done_Face(face);
            return SIZE_MAX;
        }
        loaded.bitmapOnly = true;
        loaded.strikePixels = std::max(1, static_cast<int>(face->size->metrics.y_ppem));
    }
    if (faces.empty() && FT_IS_SCALABLE(face) && face->units_per_EM > 0 && face->ascender > face->descender) {
        heightOverEm = static_cast<float>(face->ascender - face->descender) / face->units_per_EM;
    }
    faces.push_back(std::move(loaded));
    faceSizes.push_back(0);
    if (faces.size() > 1) {
        logInfo("FontLibrary::open: Fallback font %s (%s)", faces.back().family.c_str(), path.c_str());
    }
    return faces.size() - 1;
}

float FontLibrary::emPixels(int pixels) const { return static_cast<float>(pixels) / heightOverEm; }

float FontLibrary::ascent(int pixels) const {
    if (faces.empty()) {
        return static_cast<float>(pixels);
    }
    const FT_Face primary = faces.front().face;
    const float units = static_cast<float>(primary->ascender) * emPixels(pixels) / primary->units_per_EM;
    return std::ceil(units);
}

void FontLibrary::setTextSize(std::size_t index, int pixels) {
    if (index >= faces.size() || faces[index].bitmapOnly || faceSizes[index] == pixels) {
        return;
    }
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_NOMINAL;
    request.height = static_cast<FT_Long>(std::lround(emPixels(pixels) * 64.0f));
    if (FT_Request_Size(faces[index].face, &request) == 0) {
        faceSizes[index] = pixels;
    }
}

bool FontLibrary::covers(std::size_t index, const char32_t* cluster, std::size_t length) const {
    FT_Face face = faces[index].face;
    for (std::size_t i = 0; i < length; ++i) {
        if (!ignorable(cluster[i]) && FT_Get_Char_Index(face, cluster[i]) == 0) {
            return false;
        }
    }
    return true;
}

bool FontLibrary::wantsEmoji(const char32_t* cluster, std::size_t length) {
    bool pictograph = false;
    bool joined = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char32_t c = cluster[i];
        if (c == 0xFE0E) {
            return false;
        }
        if (c == 0xFE0F || c == 0x20E3 ||
            u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_REGIONAL_INDICATOR)) {
            return true;
        }
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) {
            return true;
        }
        pictograph = pictograph || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
        joined = joined || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER);
    }
    return pictograph && joined;
}

std::size_t FontLibrary::faceFor(const char32_t* cluster, std::size_t length) {
    if (faces.empty() || length == 0) {
        return 0;
    }
    const bool emoji = wantsEmoji(cluster, length);
    if (length == 1 && !emoji) {
        const auto known = byCodePoint.find(cluster[0]);
        if (known != byCodePoint.end()) {
            return known->second;
        }
        const std::size_t found = lookUp(cluster, length, false);
        byCodePoint.emplace(cluster[0], static_cast<std::uint32_t>(found));
        return found;
    }
    // Clusters of several code points: the face of their first code point
    // when it has them all (no map look-up with an allocation).
    if (!emoji) {
        const auto known = byCodePoint.find(cluster[0]);
        if (known != byCodePoint.end() && covers(known->second, cluster, length)) {
            return known->second;
        }
    } else if (emojiFace != SIZE_MAX && covers(emojiFace, cluster, length)) {
        return emojiFace;
    }
    const std::u32string key(cluster, length);
    const auto known = byCluster.find(key);
    if (known != byCluster.end()) {
        return known->second;
    }
    const std::size_t found = lookUp(cluster, length, emoji);
    if (byCluster.size() < 4096) {
        byCluster.emplace(key, static_cast<std::uint32_t>(found));
    }
    return found;
}

std::size_t FontLibrary::lookUp(const char32_t* cluster, std::size_t length, bool emoji) {
    if (emoji) {
        if (!emojiLookedUp) {
            emojiLookedUp = true;
            if (FcConfig* fc = fontconfig()) {
                PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("emoji")));
                if (pattern) {
                    FcPatternAddBool(pattern.get(), FC_COLOR, FcTrue);
                    FcConfigSubstitute(fc, pattern.get(), FcMatchPattern);
                    FcDefaultSubstitute(pattern.get());
                    FcResult result = FcResultNoMatch;
                    PatternPtr font(FcFontMatch(fc, pattern.get(), &result));
                    FcBool color = FcFalse;
                    if (font && usable(font.get()) &&
                        FcPatternGetBool(font.get(), FC_COLOR, 0, &color) == FcResultMatch && color) {
                        int index = 0;
                        FcPatternGetInteger(font.get(), FC_INDEX, 0, &index);
                        emojiFace = open(stringOf(font.get(), FC_FILE), index, true);
                    }
                }
            }
        }
        if (emojiFace != SIZE_MAX && covers(emojiFace, cluster, length)) {
            return emojiFace;
        }
    }
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (i != emojiFace && covers(i, cluster, length)) {
            return i;
        }
    }
    // With every face open that may be, no new one can help.
    FcConfig* fc = faces.size() < maxFaces ? fontconfig() : nullptr;
    if (fc == nullptr) {
        return 0;
    }
    PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    CharSetPtr charset(FcCharSetCreate());
    if (!pattern || !charset) {
        return 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (!ignorable(cluster[i])) {
            FcCharSetAddChar(charset.get(), cluster[i]);
        }
    }
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
    FcConfigSubstitute(fc, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    const FontSetPtr set(FcFontSort(fc, pattern.get(), FcFalse, nullptr, &result));
    // The best-ranked font with every code point, else the best with the
    // first (the base of a combining sequence).
    FcPattern* partial = nullptr;
    for (int i = 0; set && i < set->nfont; ++i) {
        FcPattern* font = set->fonts[i];
        FcCharSet* has = nullptr;
        if (!usable(font) || FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch) {
            continue;
        }
        if (FcCharSetSubtractCount(charset.get(), has) == 0) {
            int index = 0;
            FcPatternGetInteger(font, FC_INDEX, 0, &index);
            const std::size_t opened = open(stringOf(font, FC_FILE), index, false);
            if (opened != SIZE_MAX) {
                return opened;
            }
        } else if (partial == nullptr && FcCharSetHasChar(has, cluster[0])) {
            partial = font;
        }
    }
    if (partial != nullptr) {
        int index = 0;
        FcPatternGetInteger(partial, FC_INDEX, 0, &index);
        const std::size_t opened = open(stringOf(partial, FC_FILE), index, false);
        if (opened != SIZE_MAX) {
            return opened;
        }
    }
    return 0;
}

}  // namespace text
