#include "ui/Avatar.h"

#include "ui/Theme.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace {

// A name longer than this is judged by its start: a display name from the
// service is bounded here, not trusted.
constexpr std::size_t maxNameBytes = 256;
constexpr std::size_t maxInitials = 2;
// The initials' height as a share of the circle's.
constexpr float initialsShare = 0.42f;

// The length of the UTF-8 character that starts with `lead`; 0 for a byte
// that cannot start one.
std::size_t characterLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

// The whole character at `at`, or "" when the bytes there are not one.
std::string characterAt(const std::string& text, std::size_t at) {
    const std::size_t length = characterLength(static_cast<unsigned char>(text[at]));
    if (length == 0 || at + length > text.size()) {
        return "";
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(static_cast<unsigned char>(text[at + i]))) {
            return "";
        }
    }
    return text.substr(at, length);
}

// Whether a character may stand as an initial: ASCII letters and digits and
// any character beyond ASCII (letters of other scripts); not punctuation,
// spaces or controls.
bool showable(const std::string& character) {
    if (character.empty()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(character[0]);
    return first >= 0x80 || std::isalnum(first) != 0;
}

bool isSpace(unsigned char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

}  // namespace

std::string avatarInitials(const std::string& fullName) {
    const std::string name = fullName.substr(0, std::min(fullName.size(), maxNameBytes));
    // The first showable character of each word.
    std::string first;
    std::string last;
    bool wordStart = true;
    std::size_t at = 0;
    while (at < name.size()) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (isSpace(byte)) {
            wordStart = true;
            ++at;
            continue;
        }
        const std::string character = characterAt(name, at);
        const std::size_t step = character.empty() ? 1 : character.size();
        if (wordStart && showable(character)) {
            std::string initial = character;
            if (initial.size() == 1) {
                initial[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(initial[0])));
            }
            (first.empty() ? first : last) = initial;
            wordStart = false;
        }
        at += step;
    }
    if (first.empty()) {
        return "?";
    }
    static_assert(maxInitials == 2, "first and last word");
    return first + last;
}

std::size_t avatarSeed(const std::string& fullName) {
    const std::size_t length = std::min(fullName.size(), maxNameBytes);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(fullName[i]);
        hash *= 16777619u;
    }
    return hash;
}

void drawAvatarInitials(ImDrawList* drawList, ImVec2 min, float diameter, const std::string& name) {
    const float radius = diameter * 0.5f;
    const ImVec2 centre(min.x + radius, min.y + radius);
    drawList->AddCircleFilled(centre, radius, themed::u32(Theme::avatarColour(avatarSeed(name))));
    const std::string initials = avatarInitials(name);
    const Theme& theme = Theme::active();
    ImFont* font = theme.font(true);
    const float size = std::max(1.0f, diameter * initialsShare);
    const ImVec2 textSize = font->CalcTextSizeA(size, diameter, 0.0f, initials.c_str());
    drawList->AddText(font, size, ImVec2(centre.x - textSize.x * 0.5f, centre.y - textSize.y * 0.5f),
                      themed::u32(Theme::avatarTextColour()), initials.c_str());
}
