/*
 * Pins down how untrusted text is made fit for a log line and which code points count as controls.
 * One table feeds whole strings to the escaper and compares the exact output, covering both valid
 * UTF-8 and broken bytes. The other test asks the classifier about single code points on either
 * side of its boundaries.
 */
#include "platform/ControlCharacters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::escapedForLog;
using platform::isControlCharacter;

// What a log line shows of peer text: nothing that ends the line, moves the
// cursor or turns the text around gets through as itself.
TEST(ControlCharactersTest, LogTextKeepsNoControlAsItself) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "Not found", "Not found"},
        {"non-Latin text", "Spiel nicht gefunden: \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0",
         "Spiel nicht gefunden: \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0"},
        {"a forged line", "bad\nHttpClient::parseResponse: Request successful",
         "bad\\nHttpClient::parseResponse: Request successful"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"terminal escape and NUL", std::string("\x1B[2J\0x", 6), "\\x1B[2J\\x00x"},
        {"DEL", "a\x7F", "a\\x7F"},
        {"C1 next line",
         "a\xC2\x85"
         "b",
         "a\\u{0085}b"},
        {"right-to-left override", "evil\xE2\x80\xAEtxt.exe", "evil\\u{202E}txt.exe"},
        {"line separator",
         "a\xE2\x80\xA8"
         "b",
         "a\\u{2028}b"},
        {"zero-width space and BOM", "\xE2\x80\x8B\xEF\xBB\xBF", "\\u{200B}\\u{FEFF}"},
        {"language tag", "\xF3\xA0\x80\x81", "\\u{E0001}"},
        {"invalid bytes",
         "a\xFF\xC0\xAF"
         "b",
         "a\\xFF\\xC0\\xAFb"},
        {"a sequence cut short", "a\xE2\x80", "a\\xE2\\x80"},
        {"an encoded surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"the replacement character itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escapedForLog(c.text), c.shown);
    }
}

TEST(ControlCharactersTest, ControlsAreTheInvisibleOnes) {
    for (char32_t c : {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu, 0xADu, 0x61Cu, 0x200Bu, 0x200Fu, 0x202Au, 0x202Eu,
                       0x2066u, 0x2069u, 0xFEFFu, 0xE007Fu}) {
        EXPECT_TRUE(isControlCharacter(c)) << std::hex << static_cast<unsigned>(c);
    }
    // Close neighbours of the controls above: 0x7E comes just before DEL and 0xA0 just after the
    // C1 range ending at 0x9F.
    for (char32_t c :
         {0x20u, 0x41u, 0x7Eu, 0xA0u, 0xE9u, 0x5D0u, 0x627u, 0x2010u, 0x3042u, 0xFFFDu, 0x1F600u}) {
        EXPECT_FALSE(isControlCharacter(c)) << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
