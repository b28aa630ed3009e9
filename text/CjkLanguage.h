// Which language Han characters are drawn in: Japanese, Korean or a written
// Chinese. The same code point has different forms in each (直, 骨, 写), so
// the face chosen and its localised forms (OpenType locl) follow the text's
// own kana or hangul, else the user's locale, else Simplified Chinese, the
// likeliest reading of Han alone. Free functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

enum class CjkLanguage : std::uint8_t {
    None = 0,  // not a CJK character: no language is set
    SimplifiedChinese,
    TraditionalChinese,
    HongKongChinese,
    Japanese,
    Korean,
};
inline constexpr int cjkLanguageCount = 6;

// The CJK language a locale name names ("ja_JP.UTF-8", "zh_TW", "zh-Hant",
// "ko"); None for any other.
CjkLanguage cjkLanguageOfLocale(std::string_view locale);

// The user's: the first CJK language of LC_ALL, LC_MESSAGES, LANG and
// LANGUAGE, or None. Read once.
CjkLanguage localeCjkLanguage();

// The language of the Han characters of `text` (UTF-8): Japanese when it
// has kana, Korean when it has hangul, else `locale` when that is one, else
// Simplified Chinese.
CjkLanguage cjkLanguageOf(std::string_view text, CjkLanguage locale);

// Whether a code point is written in a CJK script or is one of the CJK
// punctuation and width forms, whose faces and forms follow the language.
bool isCjk(char32_t c);

// The BCP 47 tag HarfBuzz takes ("zh-Hans"), and fontconfig's language
// ("zh-cn"); "" for None.
const char* bcp47Tag(CjkLanguage language);
const char* fontconfigLanguage(CjkLanguage language);

}  // namespace text
