// Finds the fonts the GUI draws with through fontconfig: a sans-serif UI font
// and, merged behind it, fallbacks for the scripts and symbols it lacks,
// each chosen by what it covers. Used by ImGuiLayer at start-up; any thread,
// no state kept between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _FcConfig FcConfig;
typedef struct _FcCharSet FcCharSet;

struct FontFace {
    std::string path;
    int index = 0;  // face within a collection (.ttc)
    std::string family;
    bool color = false;  // colour glyphs (emoji)
    // The characters fontconfig says the face has (null when unknown).
    std::shared_ptr<FcCharSet> coverage;
};

// The UI font first, then the fallbacks in the order they are merged. Empty
// when fontconfig knows no scalable font with Latin letters (the caller then
// uses ImGui's built-in font). Reads the configuration fontconfig would
// (FONTCONFIG_FILE and the system's) afresh on every call, unless `config`
// gives one already read.
// With `heading`, also the bold face of the UI font's family for headings
// (nullopt when the family has none: headings then use the UI font itself),
// from the same reading of the configuration.
std::vector<FontFace> findSystemFonts(std::optional<FontFace>* heading = nullptr, FcConfig* config = nullptr);
