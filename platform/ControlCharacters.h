// Characters that change how text around them reads without being seen:
// C0 and C1 controls, DEL, the bidirectional controls (U+202E turns
// "evil\u202Etxt.exe" into what reads as "evilexe.txt"), zero-width and other
// invisible format characters, and the line and paragraph separators. Names
// replace them and log lines escape them, so that a peer can neither disguise
// a file name nor forge a line of the log. Free functions without state; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Whether the code point is one of the characters above.
bool isControlCharacter(char32_t codePoint);

// The UTF-8 sequence at text[at]: its code point and length in bytes. A byte
// that starts no well-formed sequence (a stray continuation, an overlong or
// surrogate form, a sequence cut short) gives U+FFFD and length 1.
struct Utf8Sequence {
    char32_t codePoint;
    std::size_t length;
};
Utf8Sequence decodeUtf8At(std::string_view text, std::size_t at);
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The text as a log line shows it: newline, carriage return and tab as "\n",
// "\r" and "\t", every other control character as "\xNN" (one byte) or
// "\u{XXXX}", bytes that are no well-formed UTF-8 as "\xNN"; everything else
// unchanged. Never longer than ten times the text.
std::string escapedForLog(std::string_view text);

}  // namespace platform
