// Lays out UTF-8 text as a browser would: bidi reordering, script runs and
// shaping (libraqm over FriBidi and HarfBuzz), a face per grapheme cluster
// from FontLibrary, Unicode line breaking (ICU) at a width and an ellipsis
// where text is left out. Owned by TextSystem; frame thread only (it drives
// the FreeType faces of its library).
#pragma once

#include "text/CjkLanguage.h"
#include "text/TextLayout.h"

#include <string>
#include <string_view>

namespace text {

class FontLibrary;

struct LayoutRequest {
    int pixels = 16;        // text size: a line's height, as ImGui sizes its fonts
    float maxWidth = 0.0f;  // <= 0: no limit
    int maxLines = 1;       // 0: as many as the text needs
    bool wrap = false;      // break lines at the width (else one line per paragraph)
    bool ellipsis = true;   // "..." where text does not fit; else cut at the width
    FontWeight weight = FontWeight::Regular;
};

class TextShaper {
public:
    // `localeLanguage`: the CJK language of the user's locale, for Han text
    // without kana or hangul around it (see cjkLanguageOf).
    explicit TextShaper(FontLibrary& fonts, CjkLanguage localeLanguage = localeCjkLanguage())
        : fonts(fonts), localeLanguage(localeLanguage) {}

    // The layout of `text`: invalid UTF-8 becomes U+FFFD, control
    // characters spaces (newlines break lines when wrapping), and text
    // beyond maxTextBytes is left out. Never fails; an empty layout for
    // empty text or a library without fonts.
    TextLayout layout(std::string_view text, const LayoutRequest& request);

    // One line shaped as it is (no breaking), appended to `into` as one
    // line: what layout() uses, and what tests compare with HarfBuzz.
    // `rtl` is the paragraph direction; the CJK language is the line's own.
    void shapeLine(std::string_view line, int pixels, bool rtl, TextLayout& into,
                   FontWeight weight = FontWeight::Regular);

    // The paragraph direction of a text by its first strong character.
    static bool startsRightToLeft(std::string_view text);

    // Longest text shaped, and most lines laid out; the rest of a longer
    // one is left out.
    static constexpr std::size_t maxTextBytes = 32 * 1024;
    static constexpr std::size_t maxLayoutLines = 512;

private:
    FontLibrary& fonts;
    CjkLanguage localeLanguage;
};

}  // namespace text
