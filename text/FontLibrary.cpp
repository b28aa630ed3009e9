/*
 * Picks, opens and sizes the font faces for grapheme clusters. A request enters at faceFor, which
 * answers from its caches or runs lookUp; that tries the faces already open, then ranks the
 * system's fonts through fontconfig. New faces are appended by open, and their index in `faces` is
 * the handle that the caches, sizes and shaping fonts share, so entries must not be removed or
 * reordered. Face 0 is the primary font, whose metrics fix the em for the others. For scalable
 * faces setTextSize comes before shapingFont, which takes the size last set.
 */
#include "text/FontLibrary.h"

#include "platform/Platform.h"
#include "text/FontconfigHandles.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb-ot.h>
#include <hb.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

namespace text {

namespace {

// Faces a run of text may open: a hostile text of every script would
// otherwise open a file per script and keep it mapped.
constexpr std::size_t maxFaces = 48;
// Faces that cover a CJK cluster looked at for the language's forms; the
// first of them is taken when none has them.
constexpr int maxLanguageCandidates = 8;

// A look-up's kind: its weight and CJK language, a bit of LoadedFace::serves.
unsigned kindOf(FontWeight weight, CjkLanguage language) {
    // Weight value 1 with Japanese (4) gives 1 * 6 + 4 = 10; languageOf gets 10 % 6 = 4 back and
    // boldKind sees 10 >= 6. cjkLanguageCount must match the enum, or the kinds of the two weights
    // would overlap.
    return static_cast<unsigned>(weight) * cjkLanguageCount + static_cast<unsigned>(language);
}
CjkLanguage languageOf(unsigned kind) { return static_cast<CjkLanguage>(kind % cjkLanguageCount); }
bool boldKind(unsigned kind) { return kind >= static_cast<unsigned>(cjkLanguageCount); }

// Code points a face need not have: joiners and variation selectors are
// consumed by the shaper.
bool ignorable(char32_t c) {
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

using PatternPtr = FcPatternPtr;
using FontSetPtr = FcFontSetPtr;
using CharSetPtr = FcCharSetPtr;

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

int weightOf(FcPattern* font) {
    int weight = FC_WEIGHT_REGULAR;
    FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
    return weight;
}

// Whether the face's glyph substitutions have a language system for the CJK
// language's Han: its own forms of the characters (locl) for that language.
bool hasLanguageForms(const std::string& path, int index, CjkLanguage language) {
    // Reads the file through HarfBuzz alone, so a font can be judged before FreeType opens it and
    // it takes up one of the maxFaces places.
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str());
    if (blob == nullptr) {
        return false;
    }
    hb_face_t* face = hb_face_create(blob, static_cast<unsigned>(index));
    hb_blob_destroy(blob);
    hb_tag_t scripts[HB_OT_MAX_TAGS_PER_SCRIPT];
    hb_tag_t languages[HB_OT_MAX_TAGS_PER_LANGUAGE];
    unsigned scriptCount = HB_OT_MAX_TAGS_PER_SCRIPT;
    unsigned languageCount = HB_OT_MAX_TAGS_PER_LANGUAGE;
    hb_ot_tags_from_script_and_language(HB_SCRIPT_HAN, hb_language_from_string(bcp47Tag(language), -1),
                                        &scriptCount, scripts, &languageCount, languages);
    unsigned scriptIndex = 0;
    unsigned languageIndex = 0;
    hb_tag_t chosen = 0;
    // The steps depend on one another: the script look-up fills scriptIndex, which the language
    // look-up reads. Falling back to a default script or language yields false, so only a table
    // that names the language counts.
    const bool found =
        languageCount > 0 &&
        hb_ot_layout_table_select_script(face, HB_OT_TAG_GSUB, scriptCount, scripts, &scriptIndex, &chosen) &&
        hb_ot_layout_script_select_language(face, HB_OT_TAG_GSUB, scriptIndex, languageCount, languages,
                                            &languageIndex);
    hb_face_destroy(face);
    return found;
}

}  // namespace

FontLibrary::FontLibrary(std::string primaryPath, int primaryIndex, FcConfig* given) {
    // The reference taken here is paired with FcConfigDestroy in the destructor, so the caller may
    // drop its own. With config set, fontconfig() doesn't load another.
    if (given != nullptr && FcConfigReference(given) != nullptr) {
        config = given;
    }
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
    } else {
        // Only the plain regular kind is claimed in advance. For a CJK language the primary must
        // first show its forms in lookUp, and bold is settled by lookUpBoldPrimary.
        faces.front().serves |= 1u << kindOf(FontWeight::Regular, CjkLanguage::None);
    }
}

FontLibrary::~FontLibrary() {
    // HarfBuzz fonts go first, as they hold references to the FreeType faces; the faces must in
    // turn be released before the library that made them.
    for (hb_font_t* font : shapingFonts) {
        if (font != nullptr) {
            hb_font_destroy(font);
        }
    }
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
    // configFailed keeps a failed load from being tried, and logged, again at each look-up.
    if (config == nullptr && !configFailed) {
        config = FcInitLoadConfigAndFonts();
        configFailed = config == nullptr;
        if (configFailed) {
            logWarn("FontLibrary::fontconfig: fontconfig did not load; no fallback fonts");
        }
    }
    return config;
}

std::size_t FontLibrary::open(const std::string& path, int index, bool color, bool emboldened) {
    // The emboldened flag is part of a face's identity, so one file can be open twice, once plain
    // and once thickened. A face found here keeps its index and uses no new place.
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (faces[i].path == path && faces[i].face->face_index == index &&
            faces[i].emboldened == emboldened) {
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
    loaded.bold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    loaded.emboldened = emboldened && !loaded.color && FT_IS_SCALABLE(face);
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
    // Only the first face sets the ratio. With an ascender of 1900, a descender of -500 and 2000
    // units per em it is 2400 / 2000 = 1.2. The guards keep it positive, since emPixels divides by
    // it.
    if (faces.empty() && FT_IS_SCALABLE(face) && face->units_per_EM > 0 && face->ascender > face->descender) {
        heightOverEm = static_cast<float>(face->ascender - face->descender) / face->units_per_EM;
    }
    // faces and faceSizes grow together to keep one index for both; 0 marks a face not sized yet.
    // Growth can move the LoadedFace entries, so pointers and references to them must not be kept
    // across a call to open.
    faces.push_back(std::move(loaded));
    faceSizes.push_back(0);
    if (faces.size() > 1) {
        logInfo("FontLibrary::open: Fallback font %s (%s)%s", faces.back().family.c_str(), path.c_str(),
                faces.back().emboldened ? ", emboldened" : "");
    }
    return faces.size() - 1;
}

// At a ratio of 1.2, text 24 pixels high gets an em of 24 / 1.2 = 20 pixels.
float FontLibrary::emPixels(int pixels) const { return static_cast<float>(pixels) / heightOverEm; }

float FontLibrary::ascent(int pixels) const {
    if (faces.empty()) {
        return static_cast<float>(pixels);
    }
    const FT_Face primary = faces.front().face;
    // The ascender is in font units. With the same numbers, 1900 * 20 / 2000 = 19 pixels.
    const float units = static_cast<float>(primary->ascender) * emPixels(pixels) / primary->units_per_EM;
    return std::ceil(units);
}

void FontLibrary::setTextSize(std::size_t index, int pixels) {
    if (index >= faces.size() || faces[index].bitmapOnly || faceSizes[index] == pixels) {
        return;
    }
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_NOMINAL;
    // FreeType takes sizes in 1/64 pixel, so an em of 20 becomes 1280. The size is recorded only
    // on success, so a failed request is tried again next time.
    request.height = static_cast<FT_Long>(std::lround(emPixels(pixels) * 64.0f));
    if (FT_Request_Size(faces[index].face, &request) == 0) {
        faceSizes[index] = pixels;
    }
}

hb_font_t* FontLibrary::shapingFont(std::size_t index) {
    if (index >= faces.size() || faces[index].bitmapOnly) {
        return nullptr;
    }
    // Faces may have been added since the last call, so both vectors catch up with faces before
    // they are indexed.
    if (shapingFonts.size() < faces.size()) {
        shapingFonts.resize(faces.size(), nullptr);
        shapingSizes.resize(faces.size(), 0);
    }
    if (shapingFonts[index] == nullptr) {
        hb_font_t* font = hb_ft_font_create_referenced(faces[index].face);
        if (font == nullptr || font == hb_font_get_empty()) {
            return nullptr;
        }
        hb_ft_font_set_load_flags(font, FT_LOAD_NO_HINTING);
        shapingFonts[index] = font;
        shapingSizes[index] = faceSizes[index];
    } else if (shapingSizes[index] != faceSizes[index]) {
        // The face's size changed under it.
        hb_ft_font_changed(shapingFonts[index]);
        shapingSizes[index] = faceSizes[index];
    }
    return shapingFonts[index];
}

// The index must be valid, as it isn't checked. Glyph 0 is .notdef, so one such code point fails
// the cluster; a cluster of nothing but ignorable code points passes on any face.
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
    // A pictograph that is text by default becomes emoji only when joined: U+2764 alone gives
    // false, while U+1F575 U+200D U+2642 gives true.
    return pictograph && joined;
}

// Tries cheap answers first and calls lookUp only when they fail. Single code points are cached in
// byCodePoint, longer clusters and emoji in byCluster. The kind is part of both keys, since the
// same character may need another face in bold or in another language.
std::size_t FontLibrary::faceFor(const char32_t* cluster, std::size_t length, FontWeight weight,
                                 CjkLanguage language) {
    if (faces.empty() || length == 0) {
        return 0;
    }
    const bool emoji = wantsEmoji(cluster, length);
    const unsigned kind = kindOf(weight, language);
    // A code point fits in the low 32 bits, so the kind above it cannot collide: kind 10 with
    // U+76F4 gives 0x0000000A000076F4.
    const std::uint64_t kindKey = static_cast<std::uint64_t>(kind) << 32;
    if (length == 1 && !emoji) {
        const auto known = byCodePoint.find(kindKey | cluster[0]);
        if (known != byCodePoint.end()) {
            return known->second;
        }
        const std::size_t found = lookUp(cluster, length, false, kind);
        byCodePoint.emplace(kindKey | cluster[0], static_cast<std::uint32_t>(found));
        return found;
    }
    // Clusters of several code points: the face of their first code point
    // when it has them all (no map look-up with an allocation).
    if (!emoji) {
        // For example, U+0065 U+0301 takes the face cached for U+0065 if that face has the accent
        // too.
        const auto known = byCodePoint.find(kindKey | cluster[0]);
        if (known != byCodePoint.end() && covers(known->second, cluster, length)) {
            return known->second;
        }
    } else if (emojiFace != SIZE_MAX && covers(emojiFace, cluster, length)) {
        return emojiFace;
    }
    std::u32string key(cluster, length);
    // Values from 0x110000 lie past the last Unicode code point, so the kind can't be mistaken for
    // part of the cluster.
    key.push_back(static_cast<char32_t>(0x110000 + kind));
    const auto known = byCluster.find(key);
    if (known != byCluster.end()) {
        return known->second;
    }
    const std::size_t found = lookUp(cluster, length, emoji, kind);
    // The cap bounds memory on varied text. Later clusters still get a face, but through a full
    // lookUp each time they miss the shortcuts above.
    if (byCluster.size() < 4096) {
        byCluster.emplace(key, static_cast<std::uint32_t>(found));
    }
    return found;
}

// Looks for the primary family's own bold through fontconfig, and falls back to a second,
// thickened copy of the primary. lookUp calls it once, behind boldLookedUp.
std::size_t FontLibrary::lookUpBoldPrimary() {
    FcConfig* fc = fontconfig();
    // A copy, not a reference: open may grow faces, and primary is read again after it.
    const LoadedFace primary = faces.front();
    std::size_t found = SIZE_MAX;
    if (fc != nullptr && !primary.family.empty() && !primary.bitmapOnly) {
        PatternPtr pattern(FcPatternCreate());
        FcPatternAddString(pattern.get(), FC_FAMILY,
                           reinterpret_cast<const FcChar8*>(primary.family.c_str()));
        FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
        FcConfigSubstitute(fc, pattern.get(), FcMatchPattern);
        FcDefaultSubstitute(pattern.get());
        FcResult result = FcResultNoMatch;
        PatternPtr font(FcFontMatch(fc, pattern.get(), &result));
        // Only the same family's own bold: another family, or the regular
        // face again, would not match the labels.
        if (font && usable(font.get()) && weightOf(font.get()) >= FC_WEIGHT_DEMIBOLD &&
            stringOf(font.get(), FC_FAMILY) == primary.family) {
            int index = 0;
            FcPatternGetInteger(font.get(), FC_INDEX, 0, &index);
            found = open(stringOf(font.get(), FC_FILE), index, false);
            if (found != SIZE_MAX) {
                faces[found].bold = true;
            }
        }
    }
    // Reached as well when fontconfig is missing or the bold file won't open. The emboldened flag
    // makes open add a separate face and not return face 0.
    if (found == SIZE_MAX && !primary.bitmapOnly) {
        found = open(primary.path, static_cast<int>(primary.face->face_index), false, true);
    }
    return found;
}

// Goes from cheap to costly: the emoji face, faces that answered this kind before, open faces with
// the language's forms, then a sorted list of the system's fonts. A face picked for its forms or
// from that list gets the kind's bit in serves, so the next cluster of the kind can stop sooner.
std::size_t FontLibrary::lookUp(const char32_t* cluster, std::size_t length, bool emoji, unsigned kind) {
    if (emoji) {
        if (!emojiLookedUp) {
            // Set before the attempt, so a system without a colour emoji font is asked only once.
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
    const bool bold = boldKind(kind);
    const CjkLanguage language = languageOf(kind);
    const std::uint32_t bit = 1u << kind;
    // Must precede the loop below: it gives the bold primary its serves bit, without which that
    // loop would pass it over.
    if (bold && !boldLookedUp) {
        boldLookedUp = true;
        const std::size_t boldPrimary = lookUpBoldPrimary();
        if (boldPrimary != SIZE_MAX) {
            faces[boldPrimary].serves |= 1u << kindOf(FontWeight::Bold, CjkLanguage::None);
        }
    }
    for (std::size_t i = 0; i < faces.size(); ++i) {
        // serves only narrows the candidates; covers still decides for each cluster. The emoji
        // face is left out so that text isn't drawn with its glyphs.
        if (i != emojiFace && (faces[i].serves & bit) != 0 && covers(i, cluster, length)) {
            return i;
        }
    }
    // A CJK face already open for this weight draws the language's forms
    // when it has them (the UI font's, or another language's face of the
    // same collection): HarfBuzz takes them from the language given.
    if (language != CjkLanguage::None) {
        // Selects the six bits of one weight: 63 << 0 = 63 for regular, 63 << 6 = 4032 for bold.
        const std::uint32_t sameWeight = ((1u << cjkLanguageCount) - 1) << (bold ? cjkLanguageCount : 0);
        const std::uint32_t languageBit = 1u << static_cast<unsigned>(language);
        for (std::size_t i = 0; i < faces.size(); ++i) {
            // Inside this loop `open` is the face and hides the method of that name.
            LoadedFace& open = faces[i];
            if (i == emojiFace || (open.serves & sameWeight) == 0 || !covers(i, cluster, length)) {
                continue;
            }
            // hasLanguageForms reads the font file, so its answer, yes or no, is kept per face and
            // language.
            if ((open.formsKnown & languageBit) == 0) {
                open.formsKnown |= languageBit;
                if (hasLanguageForms(open.path, static_cast<int>(open.face->face_index), language)) {
                    open.formsHave |= languageBit;
                }
            }
            if ((open.formsHave & languageBit) != 0) {
                open.serves |= bit;
                return i;
            }
        }
    }
    // Any face open that has them, when no new one can be asked for.
    const auto anyOpen = [&]() -> std::size_t {
        for (std::size_t i = 0; i < faces.size(); ++i) {
            if (i != emojiFace && covers(i, cluster, length)) {
                return i;
            }
        }
        return 0;
    };
    FcConfig* fc = faces.size() < maxFaces ? fontconfig() : nullptr;
    if (fc == nullptr) {
        return anyOpen();
    }
    PatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    CharSetPtr charset(FcCharSetCreate());
    if (!pattern || !charset) {
        return anyOpen();
    }
    for (std::size_t i = 0; i < length; ++i) {
        // Ignorable code points are left out of the request, or a good font would be ruled out for
        // lacking a joiner.
        if (!ignorable(cluster[i])) {
            FcCharSetAddChar(charset.get(), cluster[i]);
        }
    }
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
    if (bold) {
        FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
    }
    if (language != CjkLanguage::None) {
        FcPatternAddString(pattern.get(), FC_LANG,
                           reinterpret_cast<const FcChar8*>(fontconfigLanguage(language)));
    }
    FcConfigSubstitute(fc, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // FcFalse turns trimming off, so fonts that add no characters to those ranked before them stay
    // in the list; a lower one may be the one with the language's forms. whole and partial point
    // into this set and need it alive.
    const FontSetPtr set(FcFontSort(fc, pattern.get(), FcFalse, nullptr, &result));
    // The best-ranked font with every code point (for a CJK language, the
    // best of the first few that has the language's forms), else the best
    // with the first (the base of a combining sequence).
    FcPattern* whole = nullptr;
    FcPattern* partial = nullptr;
    int candidates = 0;
    for (int i = 0; set && i < set->nfont; ++i) {
        FcPattern* font = set->fonts[i];
        FcCharSet* has = nullptr;
        if (!usable(font) || FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch) {
            continue;
        }
        if (FcCharSetSubtractCount(charset.get(), has) == 0) {
            if (whole == nullptr) {
                whole = font;
            }
            if (language == CjkLanguage::None) {
                break;
            }
            int index = 0;
            FcPatternGetInteger(font, FC_INDEX, 0, &index);
            if (hasLanguageForms(stringOf(font, FC_FILE), index, language)) {
                // Replaces the earlier pick. If the first two covering fonts lack the Japanese
                // forms and the third has them, the third is taken; if eight lack them, whole
                // stays the first.
                whole = font;
                break;
            }
            if (++candidates >= maxLanguageCandidates) {
                break;
            }
        } else if (partial == nullptr && FcCharSetHasChar(has, cluster[0])) {
            partial = font;
        }
    }
    // partial is tried when there is no whole or its file won't open.
    for (FcPattern* font : {whole, partial}) {
        if (font == nullptr) {
            continue;
        }
        int index = 0;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        // A bold request answered by a regular font (80, under demibold's 180) is thickened; a
        // demibold or heavier font is used as it is.
        const bool synthesise = bold && weightOf(font) < FC_WEIGHT_DEMIBOLD;
        const std::size_t opened = open(stringOf(font, FC_FILE), index, false, synthesise);
        if (opened != SIZE_MAX) {
            // Adds to the bits already there, as open may have returned a face that serves other
            // kinds.
            faces[opened].serves |= bit;
            faces[opened].bold = faces[opened].bold || (bold && !synthesise);
            return opened;
        }
    }
    return anyOpen();
}

}  // namespace text
