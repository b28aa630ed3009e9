/*
 * Decides which CJK language a text's Han characters are drawn in, and names that language for
 * HarfBuzz and fontconfig. The characters come first: cjkLanguageOf scans for kana or hangul and
 * uses the locale it is handed only when it finds neither. localeCjkLanguage gets the user's
 * language by passing environment values through cjkLanguageOfLocale, and keeps it in a
 * function-local static, the only state here.
 */
#include "text/CjkLanguage.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace text {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // tolower is undefined for negative values other than EOF, so bytes above 0x7F go through
        // unsigned char. Turning '-' into '_' lets "zh-Hant" and "zh_TW" share the same tests.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '-') {
            c = '_';
        }
    }
    return out;
}

}  // namespace

CjkLanguage cjkLanguageOfLocale(std::string_view locale) {
    // Up to the encoding or modifier: "zh_TW.UTF-8@x" -> "zh_tw".
    const std::string name = lowered(locale.substr(0, locale.find_first_of(".@")));
    // The prefix must end at the name's end or at '_', so "ko_kr" is Korean but "kok_in" isn't.
    const auto starts = [&name](std::string_view prefix) {
        return name.compare(0, prefix.size(), prefix) == 0 &&
               (name.size() == prefix.size() || name[prefix.size()] == '_');
    };
    if (starts("ja")) {
        return CjkLanguage::Japanese;
    }
    if (starts("ko")) {
        return CjkLanguage::Korean;
    }
    if (!starts("zh")) {
        return CjkLanguage::None;
    }
    // The script is tested before the region: "zh_hant_hk" gives TraditionalChinese, while "zh_hk"
    // goes on to the test below.
    if (name.find("hant") != std::string::npos || starts("zh_tw") || name.find("_tw") != std::string::npos) {
        return CjkLanguage::TraditionalChinese;
    }
    if (name.find("_hk") != std::string::npos || name.find("_mo") != std::string::npos) {
        return CjkLanguage::HongKongChinese;
    }
    return CjkLanguage::SimplifiedChinese;
}

CjkLanguage localeCjkLanguage() {
    // Initialised once, even if threads race here; later changes to the environment aren't seen.
    static const CjkLanguage language = [] {
        for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(variable);
            // An empty variable counts as unset. A set one ends the search even when it names no
            // CJK language: LC_ALL=C gives None whatever LANG holds.
            if (value != nullptr && *value != '\0') {
                // The first that is set decides, as the C library's does.
                return cjkLanguageOfLocale(value);
            }
        }
        // LANGUAGE lists languages by preference: "ja:en".
        if (const char* list = std::getenv("LANGUAGE")) {
            std::string_view rest(list);
            while (!rest.empty()) {
                const std::size_t colon = rest.find(':');
                const CjkLanguage found = cjkLanguageOfLocale(rest.substr(0, colon));
                if (found != CjkLanguage::None) {
                    return found;
                }
                // The last entry has no colon. Without this case npos + 1 would wrap to 0 and the
                // same entry would be read for ever.
                rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            }
        }
        return CjkLanguage::None;
    }();
    return language;
}

bool isCjk(char32_t c) {
    // Tested before the script because many of these belong to no single script: U+3002, the
    // ideographic full stop, has the script Common.
    if ((c >= 0x2E80 && c <= 0x2FFF) ||  // radicals, ideographic description
        (c >= 0x3000 && c <= 0x303F) ||  // CJK symbols and punctuation
        (c >= 0x3200 && c <= 0x33FF) ||  // enclosed letters, compatibility
        (c >= 0xFE30 && c <= 0xFE4F) ||  // compatibility forms
        (c >= 0xFF00 && c <= 0xFFEF)) {  // half- and full-width forms
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status)) {
        return false;
    }
    return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
           script == USCRIPT_HANGUL || script == USCRIPT_BOPOMOFO;
}

CjkLanguage cjkLanguageOf(std::string_view text, CjkLanguage locale) {
    bool hangul = false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        // Moves `at` past the character, so the loop has no step of its own. Ill-formed bytes give
        // a negative value, which the next test skips.
        U8_NEXT(bytes, at, length, c);
        if (c < 0x1100) {
            continue;  // Latin and the other alphabets before the CJK blocks
        }
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &status);
        if (U_FAILURE(status)) {
            continue;
        }
        // The ranges catch kana marks whose script is Common, such as U+FF70. Kana ends the scan
        // at once, while hangul is only noted, because kana may still follow.
        if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA || (c >= 0x31F0 && c <= 0x31FF) ||
            (c >= 0xFF66 && c <= 0xFF9F)) {
            return CjkLanguage::Japanese;
        }
        hangul = hangul || script == USCRIPT_HANGUL;
    }
    if (hangul) {
        return CjkLanguage::Korean;
    }
    return locale != CjkLanguage::None ? locale : CjkLanguage::SimplifiedChinese;
}

const char* bcp47Tag(CjkLanguage language) {
    switch (language) {
        case CjkLanguage::SimplifiedChinese:
            return "zh-Hans";
        case CjkLanguage::TraditionalChinese:
            return "zh-Hant";
        case CjkLanguage::HongKongChinese:
            return "zh-HK";
        case CjkLanguage::Japanese:
            return "ja";
        case CjkLanguage::Korean:
            return "ko";
        case CjkLanguage::None:
            break;
    }
    return "";
}

const char* fontconfigLanguage(CjkLanguage language) {
    switch (language) {
        case CjkLanguage::SimplifiedChinese:
            return "zh-cn";
        case CjkLanguage::TraditionalChinese:
            return "zh-tw";
        case CjkLanguage::HongKongChinese:
            return "zh-hk";
        case CjkLanguage::Japanese:
            return "ja";
        case CjkLanguage::Korean:
            return "ko";
        case CjkLanguage::None:
            break;
    }
    return "";
}

}  // namespace text
