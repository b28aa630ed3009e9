#include "app/AppearanceSettings.h"

#include "platform/ControlCharacters.h"
#include "platform/Platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

namespace {

const char* const programTitle = "Orbalune";
// Page titles that name their subject after a label the window title drops.
const char* const subjectPrefixes[] = {"Game: "};
// Page titles that stand for the program itself.
const char* const homeTitles[] = {"Games", "Orbalune"};

// A title longer than this many characters is cut, with an ellipsis: the
// name comes from the service and a window list shows only a few words.
constexpr std::size_t maxSubjectCharacters = 120;

// The subject as a window list can show it: a control character (a line
// break, a bidirectional override) as a space, a malformed byte as U+FFFD,
// cut after maxSubjectCharacters.
std::string showableSubject(const std::string& subject) {
    std::string shown;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < subject.size();) {
        if (characters == maxSubjectCharacters) {
            return shown + "\xE2\x80\xA6";
        }
        const platform::Utf8Sequence sequence = platform::decodeUtf8At(subject, at);
        if (platform::isControlCharacter(sequence.codePoint)) {
            shown += ' ';
        } else if (sequence.codePoint == platform::kReplacementCharacter && sequence.length == 1) {
            shown += "\xEF\xBF\xBD";
        } else {
            shown.append(subject, at, sequence.length);
        }
        at += sequence.length;
        ++characters;
    }
    return shown;
}

const PaletteChoice paletteChoices[] = {PaletteChoice::System, PaletteChoice::Dark, PaletteChoice::Light,
                                        PaletteChoice::HighContrast};

}  // namespace

AppearanceSettings::AppearanceSettings(std::filesystem::path file) : file(std::move(file)) {}

Appearance AppearanceSettings::parse(const std::string& text) {
    Appearance appearance;
    if (text.size() > maxFileBytes) {
        return appearance;
    }
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return appearance;
    }
    if (const auto palette = json.find("palette"); palette != json.end() && palette->is_string()) {
        for (const PaletteChoice choice : paletteChoices) {
            if (*palette == Theme::name(choice)) {
                appearance.palette = choice;
            }
        }
    }
    if (const auto zoom = json.find("textZoom"); zoom != json.end() && zoom->is_number()) {
        const double value = zoom->get<double>();
        if (std::isfinite(value)) {
            // The theme puts it on its nearest step.
            Theme theme;
            theme.setTextZoom(static_cast<float>(std::clamp(value, 0.0, 16.0)));
            appearance.textZoom = theme.textZoom();
        }
    }
    return appearance;
}

std::string AppearanceSettings::serialise(const Appearance& appearance) {
    nlohmann::json json = nlohmann::json::object();
    json["palette"] = Theme::name(appearance.palette);
    json["textZoom"] = appearance.textZoom;
    return json.dump(1) + "\n";
}

Appearance AppearanceSettings::load() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > maxFileBytes) {
        return Appearance{};
    }
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        return Appearance{};
    }
    return parse(text);
}

bool AppearanceSettings::save(const Appearance& appearance) const {
    if (file.empty()) {
        return false;
    }
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    // Written beside and renamed over, so a crash leaves the old file whole.
    const std::filesystem::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << serialise(appearance);
        if (!out.flush()) {
            logWarn("AppearanceSettings::save: Cannot write %s", temporary.string().c_str());
            return false;
        }
    }
    std::filesystem::rename(temporary, file, error);
    if (error) {
        logWarn("AppearanceSettings::save: Cannot replace %s: %s", file.string().c_str(),
                error.message().c_str());
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

std::string windowTitleFor(const std::string& pageTitle) {
    for (const char* home : homeTitles) {
        if (pageTitle == home) {
            return programTitle;
        }
    }
    if (pageTitle.empty()) {
        return programTitle;
    }
    std::string subject = pageTitle;
    for (const char* prefix : subjectPrefixes) {
        const std::string label(prefix);
        if (subject.size() > label.size() && subject.compare(0, label.size(), label) == 0) {
            subject.erase(0, label.size());
            break;
        }
    }
    return showableSubject(subject) + " \xE2\x80\x94 " + programTitle;
}
