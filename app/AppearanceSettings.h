// The palette the user chose and the text zoom, kept in the user's
// configuration folder ("appearance.json") between runs. Read when the GUI
// is up, written at shutdown; the file is the user's to edit, so anything in
// it is checked and what does not fit falls back to the defaults. Owned by
// App; main thread only.
#pragma once

#include "ui/Theme.h"

#include <filesystem>
#include <optional>
#include <string>

struct Appearance {
    PaletteChoice palette = PaletteChoice::System;
    float textZoom = 1.0f;
};

class AppearanceSettings {
public:
    // A file larger than this is not read.
    static constexpr std::size_t maxFileBytes = 4096;

    explicit AppearanceSettings(std::filesystem::path file);

    // The saved appearance; the defaults when nothing readable was saved.
    Appearance load() const;
    // False when the file cannot be written.
    bool save(const Appearance& appearance) const;

    // The file's text as an appearance: an unknown palette or a zoom that is
    // not a number keeps that value's default.
    static Appearance parse(const std::string& text);
    static std::string serialise(const Appearance& appearance);

private:
    std::filesystem::path file;
};

// The window's title for the page's: "Orbalune" on the games list (and
// without a page), otherwise the page's subject before the program's name,
// as "Dungeon Bakery — Orbalune" for the page titled "Game: Dungeon Bakery".
std::string windowTitleFor(const std::string& pageTitle);
