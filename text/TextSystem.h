// Shaped text for the GUI: the fonts, the shaper, the glyph atlas and a cache
// of laid-out texts, so a text drawn every frame is shaped once. Owned by
// ImGuiLayer, which installs it on its ImGui context (io.UserData) for the
// drawing functions of text/TextDraw.h; frame thread only.
#pragma once

#include "text/FontLibrary.h"
#include "text/GlyphAtlas.h"
#include "text/TextLayout.h"
#include "text/TextShaper.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

struct ImDrawList;
struct ImVec2;
typedef struct _FcConfig FcConfig;

namespace text {

class TextSystem {
public:
    // primaryPath/primaryIndex: the UI font (ImGui's first font), so shaped
    // text matches the labels; empty: fontconfig's sans-serif face.
    // config: fontconfig's configuration already read (a reference is
    // taken), or null to read it at the first fallback look-up.
    explicit TextSystem(std::string primaryPath = {}, int primaryIndex = 0, FcConfig* config = nullptr);

    TextSystem(const TextSystem&) = delete;
    TextSystem& operator=(const TextSystem&) = delete;

    // Makes this the text system of the current ImGui context, or none.
    void install();
    static void uninstall();
    // The current context's text system; null when none is installed.
    static TextSystem* current();

    // The layout of `text` for `request`, shaped on the first call and kept
    // while it is drawn. The reference lasts until the next call.
    const TextLayout& layout(std::string_view text, const LayoutRequest& request);

    // Draws `layout` into `drawList` with its first line's top at origin.y,
    // each line placed in [origin.x, origin.x + boxWidth] by `align`, in
    // `colour` (colour glyphs keep theirs, with its alpha). Glyphs outside
    // the draw list's clip rectangle are left out.
    void draw(ImDrawList* drawList, const TextLayout& layout, const ImVec2& origin, float boxWidth,
              std::uint32_t colour, TextAlign align);

    // The weight text is drawn in unless a call asks for bold: set by the
    // text roles of the theme (titles and headings bold) for what follows,
    // as they push ImGui's heading font for labels. Pushes and pops pair.
    void pushWeight(FontWeight weight);
    void popWeight();
    FontWeight weight() const;

    FontLibrary& fonts() { return fontLibrary; }
    TextShaper& shaper() { return textShaper; }
    GlyphAtlas& atlas() { return glyphAtlas; }
    std::size_t cachedLayouts() const { return layouts.size(); }
    // A layout kept for `text` (by any request), or null: whether a text on
    // screen went through shaping.
    const TextLayout* keptLayout(std::string_view text) const;

    // Layouts kept; past it, those not drawn lately are dropped.
    static constexpr std::size_t maxLayouts = 2048;

private:
    FontLibrary fontLibrary;
    TextShaper textShaper;
    GlyphAtlas glyphAtlas;

    struct CachedLayout {
        std::string text;
        LayoutRequest request;
        TextLayout layout;
        int lastFrame = 0;
    };
    std::unordered_map<std::uint64_t, CachedLayout> layouts;

    // The weights pushed; deeper pushes than this keep the deepest kept.
    std::array<FontWeight, 16> weights{};
    std::size_t weightDepth = 0;
};

}  // namespace text
