#include "app/SystemFonts.h"

#include "text/FontconfigHandles.h"

#include <fontconfig/fontconfig.h>

#include <memory>

namespace {

// What the fallbacks must cover, one group per script or kind of symbol. A
// group's characters are looked for together, so one font covers them all.
struct CoverageGroup {
    const char* name;
    std::vector<FcChar32> characters;
    bool color;
};

const std::vector<CoverageGroup>& coverageGroups() {
    static const std::vector<CoverageGroup> groups = {
        {"Latin", {U'A', U'z', U'é', U'ß'}, false},
        {"Greek and Cyrillic", {U'Ω', U'λ', U'Ж', U'ы'}, false},
        {"Chinese", {U'游', U'戏', U'中'}, false},
        {"Japanese kana", {U'あ', U'ア'}, false},
        {"Korean", {U'한', U'국', U'어'}, false},
        {"symbols", {U'★', U'✓', U'→', U'…'}, false},
        {"emoji", {U'\U0001F3AE', U'\U0001F600'}, true},
    };
    return groups;
}

using ConfigPtr = text::FcConfigPtr;
using PatternPtr = text::FcPatternPtr;
using FontSetPtr = text::FcFontSetPtr;
using CharSetPtr = text::FcCharSetPtr;

FcCharSet* charsetOf(FcPattern* font) {
    FcCharSet* charset = nullptr;
    return FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) == FcResultMatch ? charset : nullptr;
}

bool covers(const FcCharSet* charset, const std::vector<FcChar32>& characters) {
    if (charset == nullptr) {
        return false;
    }
    for (FcChar32 c : characters) {
        if (!FcCharSetHasChar(charset, c)) {
            return false;
        }
    }
    return true;
}

// Only outline fonts in formats FreeType and stb_truetype both read.
bool usable(FcPattern* font) {
    FcBool scalable = FcFalse;
    if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) {
        // Colour emoji fonts are bitmaps (CBDT) that FreeType scales.
        FcBool color = FcFalse;
        if (FcPatternGetBool(font, FC_COLOR, 0, &color) != FcResultMatch || !color) {
            return false;
        }
    }
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) == FcResultMatch) {
        const std::string name(reinterpret_cast<const char*>(format));
        if (name != "TrueType" && name != "CFF") {
            return false;
        }
    }
    FcChar8* file = nullptr;
    return FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch && file != nullptr;
}

FontFace faceOf(FcPattern* font, bool color) {
    FontFace face;
    FcChar8* file = nullptr;
    FcPatternGetString(font, FC_FILE, 0, &file);
    face.path = reinterpret_cast<const char*>(file);
    int index = 0;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &index) == FcResultMatch) {
        face.index = index;
    }
    FcChar8* family = nullptr;
    if (FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
        face.family = reinterpret_cast<const char*>(family);
    }
    face.color = color;
    if (FcCharSet* charset = charsetOf(font)) {
        face.coverage.reset(FcCharSetCopy(charset), FcCharSetDestroy);
    }
    return face;
}

PatternPtr sansSerifPattern(FcConfig* config) {
    PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    if (pattern) {
        FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
        FcDefaultSubstitute(pattern.get());
    }
    return pattern;
}

// The font the user's configuration names for sans-serif text, when it is
// one the GUI can draw Latin text with.
PatternPtr preferredUiFont(FcConfig* config, const std::vector<FcChar32>& characters) {
    PatternPtr pattern = sansSerifPattern(config);
    if (!pattern) {
        return nullptr;
    }
    FcResult result = FcResultNoMatch;
    PatternPtr font(FcFontMatch(config, pattern.get(), &result));
    if (!font || !usable(font.get()) || !covers(charsetOf(font.get()), characters)) {
        return nullptr;
    }
    return font;
}

// The fonts fontconfig ranks best for a sans-serif face holding these
// characters, best first; the caller takes the first that covers them.
FontSetPtr candidates(FcConfig* config, const std::vector<FcChar32>& characters, bool color) {
    PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    if (!pattern) {
        return nullptr;
    }
    CharSetPtr charset(FcCharSetCreate());
    for (FcChar32 c : characters) {
        FcCharSetAddChar(charset.get(), c);
    }
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
    if (color) {
        FcPatternAddBool(pattern.get(), FC_COLOR, FcTrue);
    }
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    return FontSetPtr(FcFontSort(config, pattern.get(), FcFalse, nullptr, &result));
}

}  // namespace

namespace {
std::vector<FontFace> facesIn(FcConfig* config);
std::optional<FontFace> headingFaceIn(FcConfig* config, const FontFace& ui);
}  // namespace

std::vector<FontFace> findSystemFonts(std::optional<FontFace>* heading, FcConfig* given) {
    // The configuration is read once (tens of milliseconds); the heading
    // face is looked up in it after the others.
    ConfigPtr loaded(given == nullptr ? FcInitLoadConfigAndFonts() : nullptr);
    FcConfig* config = given != nullptr ? given : loaded.get();
    if (config == nullptr) {
        return {};
    }
    std::vector<FontFace> faces = facesIn(config);
    if (heading != nullptr) {
        *heading = faces.empty() ? std::nullopt : headingFaceIn(config, faces.front());
    }
    return faces;
}

namespace {

std::vector<FontFace> facesIn(FcConfig* config) {
    std::vector<FontFace> faces;
    // What the fonts chosen so far cover, to skip the groups they hold.
    std::vector<CharSetPtr> chosen;
    if (const PatternPtr font = preferredUiFont(config, coverageGroups().front().characters)) {
        faces.push_back(faceOf(font.get(), false));
        chosen.emplace_back(FcCharSetCopy(charsetOf(font.get())));
    }
    for (const CoverageGroup& group : coverageGroups()) {
        bool covered = false;
        for (const CharSetPtr& charset : chosen) {
            covered = covered || covers(charset.get(), group.characters);
        }
        if (covered) {
            continue;
        }
        const FontSetPtr set = candidates(config, group.characters, group.color);
        for (int i = 0; set && i < set->nfont; ++i) {
            FcPattern* font = set->fonts[i];
            if (usable(font) && covers(charsetOf(font), group.characters)) {
                faces.push_back(faceOf(font, group.color));
                chosen.emplace_back(FcCharSetCopy(charsetOf(font)));
                break;
            }
        }
        // The UI font comes from the first group; without one there is
        // nothing to merge fallbacks into.
        if (faces.empty()) {
            return faces;
        }
    }
    return faces;
}

std::optional<FontFace> headingFaceIn(FcConfig* config, const FontFace& ui) {
    if (ui.family.empty()) {
        return std::nullopt;
    }
    PatternPtr pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(ui.family.c_str()));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    PatternPtr font(FcFontMatch(config, pattern.get(), &result));
    if (!font || !usable(font.get())) {
        return std::nullopt;
    }
    int weight = 0;
    FcChar8* family = nullptr;
    // Another family, or the regular face again, is no heading weight.
    if (FcPatternGetInteger(font.get(), FC_WEIGHT, 0, &weight) != FcResultMatch ||
        weight < FC_WEIGHT_DEMIBOLD ||
        FcPatternGetString(font.get(), FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr ||
        ui.family != reinterpret_cast<const char*>(family)) {
        return std::nullopt;
    }
    FontFace face = faceOf(font.get(), false);
    if (face.path == ui.path && face.index == ui.index) {
        return std::nullopt;
    }
    return face;
}

}  // namespace
