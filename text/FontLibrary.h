// The faces shaped text is drawn with: the UI font first, then fallbacks
// found through fontconfig for what it lacks, each opened (FreeType maps the
// file) the first time a cluster needs it. Owned by TextSystem; frame thread
// only.
#pragma once

#include "text/CjkLanguage.h"
#include "text/TextLayout.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

typedef struct FT_LibraryRec_* FT_Library;
typedef struct FT_FaceRec_* FT_Face;
typedef struct _FcConfig FcConfig;
typedef struct hb_font_t hb_font_t;

namespace text {

struct LoadedFace {
    FT_Face face = nullptr;
    std::string path;
    std::string family;
    // Fixed-size colour bitmaps (CBDT emoji): shaped and drawn at their one
    // strike and scaled to the text size.
    bool bitmapOnly = false;
    int strikePixels = 0;
    bool color = false;
    // A face of bold weight; and a regular face drawn bolder (its outlines
    // thickened, advances kept, as browsers synthesise bold) for bold text
    // that no bold face covers.
    bool bold = false;
    bool emboldened = false;
    // The look-ups (weight and CJK language) this face has answered, a bit
    // each: a later cluster of the same kind tries it before fontconfig.
    std::uint32_t serves = 0;
    // The CJK languages (a bit each) looked for in its glyph substitutions,
    // and those it has its own forms for.
    std::uint8_t formsKnown = 0;
    std::uint8_t formsHave = 0;
};

class FontLibrary {
public:
    // primaryPath/primaryIndex: the UI font; empty asks fontconfig for the
    // sans-serif face. A library without any face draws nothing (face()
    // returns null) and says so once in the log. config: fontconfig's
    // configuration already read (a reference is taken), or null to read it
    // at the first fallback look-up.
    explicit FontLibrary(std::string primaryPath = {}, int primaryIndex = 0, FcConfig* config = nullptr);
    ~FontLibrary();

    FontLibrary(const FontLibrary&) = delete;
    FontLibrary& operator=(const FontLibrary&) = delete;

    bool hasFaces() const { return !faces.empty(); }
    const LoadedFace* face(std::size_t index) const { return index < faces.size() ? &faces[index] : nullptr; }
    std::size_t faceCount() const { return faces.size(); }

    // The face for one grapheme cluster (UTF-32), with the cluster's code
    // points all in it where any face has them: the UI font (its bold face
    // for bold), the fallbacks opened so far for the same weight and
    // language, then fontconfig's best match, opened now. `language` is the
    // CJK language of a CJK cluster (None for others): a face with that
    // language's forms is preferred. Emoji presentation prefers the colour
    // emoji face, at any weight. 0 (the UI font, drawing .notdef) when no
    // font has them.
    std::size_t faceFor(const char32_t* cluster, std::size_t length, FontWeight weight = FontWeight::Regular,
                        CjkLanguage language = CjkLanguage::None);

    // Whether a cluster asks for emoji presentation: a code point that is
    // emoji by default, U+FE0F, a keycap, a flag's regional indicators, or
    // a ZWJ sequence of pictographs; U+FE0E asks for text.
    static bool wantsEmoji(const char32_t* cluster, std::size_t length);

    // Sets face `index` to the em size of text `pixels` high (scalable
    // faces; bitmap faces keep their strike) for shaping and rasterising.
    // Every face gets the UI font's em, so scripts mix at one size as in a
    // browser; the UI font's ascender to descender then spans `pixels`, as
    // ImGui sizes it.
    void setTextSize(std::size_t index, int pixels);
    // The em of text `pixels` high, in pixels.
    float emPixels(int pixels) const;
    // The UI font's ascender at text `pixels` high, rounded up as ImGui does.
    float ascent(int pixels) const;

    FT_Library freetype() const { return library; }

    // A HarfBuzz font over face `index` at the size last set, kept for the
    // face's life so that HarfBuzz reads and checks its layout tables once
    // (a font made per text reads them for every text). Null for bitmap
    // faces and when HarfBuzz cannot make one.
    hb_font_t* shapingFont(std::size_t index);

private:
    FT_Library library = nullptr;
    std::vector<LoadedFace> faces;
    FcConfig* config = nullptr;  // given, or loaded at the first fallback look-up
    bool configFailed = false;
    std::size_t emojiFace = SIZE_MAX;
    bool emojiLookedUp = false;
    bool boldLookedUp = false;  // the UI font's bold face
    // Single code points already resolved (the common case), and clusters
    // no font covers, so neither asks fontconfig twice; keyed with the
    // weight and language asked for.
    std::unordered_map<std::uint64_t, std::uint32_t> byCodePoint;
    std::unordered_map<std::u32string, std::uint32_t> byCluster;
    // The text size each face was last set to.
    std::vector<int> faceSizes;
    // shapingFont's fonts (null until asked for) and the size each has
    // taken in.
    std::vector<hb_font_t*> shapingFonts;
    std::vector<int> shapingSizes;
    // The UI font's ascender minus descender over its em.
    float heightOverEm = 1.0f;

    std::size_t open(const std::string& path, int index, bool color, bool emboldened = false);
    bool covers(std::size_t index, const char32_t* cluster, std::size_t length) const;
    std::size_t lookUp(const char32_t* cluster, std::size_t length, bool emoji, unsigned kind);
    std::size_t lookUpBoldPrimary();
    FcConfig* fontconfig();
};

}  // namespace text
