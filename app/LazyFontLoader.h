// An ImGui font loader for fallback fonts that are opened only when a glyph
// needs them. The fonts for scripts and emoji the UI font lacks are large
// (several megabytes each) and most runs draw none of their characters, so
// at start-up a source holds only what fontconfig says it covers; the first
// glyph it covers maps the file and hands it to the loader that draws it
// (FreeType's, or the colour bitmap loader). ImGuiLayer sets it on the
// fonts' merged sources; ImGui calls it on the frame thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct ImFontLoader;
struct ImFontConfig;
typedef struct _FcCharSet FcCharSet;

class LazyFontLoader {
public:
    // One fallback font: the file, its face, what it covers and the loader
    // that draws it once open. Owned by ImGuiLayer, which keeps it until the
    // GUI context is gone; two sources (the UI font's and the heading's
    // fallbacks) may share one.
    struct Font {
        std::string path;
        int index = 0;
        std::shared_ptr<FcCharSet> coverage;  // null: taken to cover nothing
        const ImFontLoader* loader = nullptr;
        // ImFontConfig::FontLoaderFlags for `loader`.
        unsigned loaderFlags = 0;
    };

    // The loader for ImFontConfig::FontLoader; it lives for the program.
    static const ImFontLoader* get();
    // Sets up `config` (MergeMode and the size already set) as a source of
    // `font`, which must outlive the atlas it is added to.
    static void prepare(ImFontConfig& config, const Font& font);
    // Whether the source's file has been opened (false for sources of other
    // loaders).
    static bool isOpen(const ImFontConfig& source);
};
