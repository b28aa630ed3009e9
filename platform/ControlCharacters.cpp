/*
 * Decodes UTF-8 one sequence at a time and rewrites text so that control characters and malformed
 * bytes become visible escapes. The escaping loop asks the decoder for a code point and its
 * length, looks the code point up in a sorted table of ranges, then advances by that length. The
 * decoder reports a malformed byte as a replacement character of length 1, which the loop tells
 * apart from a genuine one.
 */
#include "platform/ControlCharacters.h"

#include <cstdio>

namespace platform {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Controls (Cc), format characters (Cf) and the separators Zl and Zp.
constexpr Range kControlRanges[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool isControlCharacter(char32_t codePoint) {
    for (const Range& range : kControlRanges) {
        // Relies on the table being in ascending order: U+00A0 lies below the range starting at
        // U+00AD, so the search ends there. A range added out of order could be missed.
        if (codePoint < range.first) {
            return false;
        }
        if (codePoint <= range.last) {
            return true;
        }
    }
    return false;
}

// Requires at < text.size(), since the lead byte is read unchecked.
Utf8Sequence decodeUtf8At(std::string_view text, std::size_t at) {
    const Utf8Sequence invalid{kReplacementCharacter, 1};
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t codePoint = 0;
    char32_t smallest = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        smallest = 0x10000;
    } else {
        return invalid;
    }
    if (text.size() - at < length) {
        return invalid;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!isContinuation(byte)) {
            return invalid;
        }
        // Each continuation byte adds six bits: E2 80 AE goes from 0x2 to 0x80 to 0x202E.
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    // Lead and continuation bytes can be well shaped and the value still invalid: E0 80 80 decodes
    // to 0, below the 0x800 that three bytes must reach.
    if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return invalid;
    }
    return {codePoint, length};
}

std::string escapedForLog(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    char buffer[16];
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = decodeUtf8At(text, at);
        const auto byte = static_cast<unsigned char>(text[at]);
        // A genuine U+FFFD in the text takes three bytes, so length 1 marks a malformed byte,
        // which is shown by its raw value.
        if (sequence.codePoint == kReplacementCharacter && sequence.length == 1 && byte >= 0x80) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
            shown += buffer;
        } else if (!isControlCharacter(sequence.codePoint)) {
            shown.append(text.substr(at, sequence.length));
        } else if (sequence.codePoint == '\n') {
            shown += "\\n";
        } else if (sequence.codePoint == '\r') {
            shown += "\\r";
        } else if (sequence.codePoint == '\t') {
            shown += "\\t";
        } else if (sequence.codePoint < 0x80) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
            shown += buffer;
        } else {
            std::snprintf(buffer, sizeof buffer, "\\u{%04X}", static_cast<unsigned>(sequence.codePoint));
            shown += buffer;
        }
        // The length is at least 1, so the loop always advances; after a malformed byte, decoding
        // resumes at the very next one.
        at += sequence.length;
    }
    return shown;
}

}  // namespace platform
