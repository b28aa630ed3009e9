// The client's look in one place: the type scale, the spacing scale, the
// corner radii, the layout's fixed measures and the named colours of the
// three palettes (dark, light, high contrast), and how they go into the GUI's
// style. Drawing code asks the active theme for a role's size and colour
// instead of writing numbers of its own. The application owns the Theme and
// installs it in the GUI context; main thread only, inside or between frames.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

// The palettes; `System` follows the desktop's preference.
enum class PaletteChoice { System, Dark, Light, HighContrast };
enum class PaletteKind { Dark, Light, HighContrast };

// The named colours of one palette (straight alpha).
struct Palette {
    // Surfaces, from the page up
    ImVec4 page;           // the page window and the header bar
    ImVec4 surface;        // cards, fields, table rows
    ImVec4 surfaceHover;   // a card or row under the pointer
    ImVec4 surfaceActive;  // pressed, or the selected tab
    ImVec4 raised;         // dialogs, menus, tooltips, the downloads sheet
    ImVec4 border;
    ImVec4 separator;
    ImVec4 placeholder;  // a picture that has not arrived yet
    ImVec4 scrim;        // over the page behind a modal dialog

    // Text
    ImVec4 text;
    ImVec4 textSecondary;  // owners, dates, sizes, hints
    ImVec4 badge;          // a card's type badge
    ImVec4 badgeText;

    // Actions
    ImVec4 accent;  // the primary button of a page or dialog
    ImVec4 accentHover;
    ImVec4 accentActive;
    ImVec4 accentText;
    ImVec4 focusRing;  // keyboard focus, also the hovered card's outline
    ImVec4 link;

    // Meaning
    ImVec4 error;
    ImVec4 added;
    ImVec4 changed;
    ImVec4 fixed;
    ImVec4 removed;

    // Outlines and states
    ImVec4 cardOutline;  // a card's edge where its fill does not set it off the page; clear: none
    ImVec4 selected;     // the bar under the selected tab
};

// The type scale: sizes at a content scale and text zoom of 1.
enum class TextRole { PageTitle, SectionHeading, CardTitle, Body, Secondary, Badge };
struct TextStyle {
    float size = 0.0f;
    bool heading = false;  // drawn in the heading weight
    ImVec4 colour;
};

// The spacing scale, the radii and the fixed measures of the layout, at a
// content scale of 1.
namespace space {
inline constexpr float xs = 4.0f;
inline constexpr float sm = 8.0f;
inline constexpr float md = 12.0f;
inline constexpr float lg = 16.0f;
inline constexpr float xl = 24.0f;
inline constexpr float xxl = 32.0f;
}  // namespace space
namespace radius {
inline constexpr float control = 6.0f;  // buttons, fields, badges
inline constexpr float card = 10.0f;    // cards and their thumbnails
inline constexpr float sheet = 12.0f;   // dialogs and the downloads sheet
}  // namespace radius
namespace measure {
inline constexpr float cardMinWidth = 200.0f;  // the grid fits as many as it can, then stretches them
inline constexpr float headerEdge = 20.0f;     // the header's first and last item from the window's edges
inline constexpr float headerAvatar = 32.0f;
inline constexpr float profileAvatar = 128.0f;
inline constexpr float dialogWidth = 380.0f;   // the sign-in dialog's content
inline constexpr float readingWidth = 760.0f;  // the widest a page's text column gets
inline constexpr float galleryThumbnail = 150.0f;
inline constexpr float primaryImageLeast =
    240.0f;  // a game's image box while it loads, and the least room it gets
inline constexpr float profileBlockWidth = 300.0f;
inline constexpr float profileBlockHeight = 400.0f;
inline constexpr float downloadsPanel = 560.0f;       // the sheet's width, no wider than the window
inline constexpr float downloadsPanelLeast = 100.0f;  // the sheet's least height
inline constexpr float panelProgressBar = 260.0f;
inline constexpr float tooltipWidth = 400.0f;
inline constexpr float searchField = 320.0f;
inline constexpr float searchFieldLeast = 120.0f;
inline constexpr float typeCombo = 120.0f;
inline constexpr float progressBar = 220.0f;
inline constexpr float border = 1.0f;  // sheets', popups' and fields' edges: one pixel at any scale
inline constexpr float focusRing = 2.0f;
inline constexpr float cardOutline = 1.0f;
inline constexpr float selectedBar = 3.0f;
inline constexpr float imageFadeSeconds = 0.25f;
}  // namespace measure

// WCAG 2 relative luminance and contrast ratio (1 to 21) of straight-alpha
// colours; a translucent foreground is composited over the background first.
float relativeLuminance(const ImVec4& colour);
float contrastRatio(const ImVec4& foreground, const ImVec4& background);
// `over` composited onto the opaque `under`.
ImVec4 composite(const ImVec4& over, const ImVec4& under);

// One text (or focus ring) and the background it is drawn on, with the least
// contrast it needs: 4.5 for body text, 3 for large text and focus rings.
struct ColourPair {
    std::string name;
    ImVec4 foreground;
    ImVec4 background;
    float least = 4.5f;
};

class Theme {
public:
    Theme() = default;

    static const Palette& palette(PaletteKind kind);
    static const char* name(PaletteKind kind);
    static const char* name(PaletteChoice choice);
    // Every text/background pair the client draws in this palette: the GUI's
    // own widgets under the style apply() sets, and ours; with the outlines
    // and state marks that must stand out (3:1).
    static std::vector<ColourPair> textPairs(PaletteKind kind);
    // The background of an avatar's initials, one of a few that white text
    // reads on, picked by `seed` (a hash of the name).
    static ImVec4 avatarColour(std::size_t seed);
    static ImVec4 avatarTextColour();

    // The theme installed in the current GUI context, or a dark theme with the
    // default font when none is (tests that draw pages bare).
    static const Theme& active();
    // The installed theme, to change; null when none is.
    static Theme* installed();
    // Makes this the active theme of the current GUI context (null: none).
    // The theme must outlive the context or be uninstalled first.
    void install();
    static void uninstall();

    // The fonts of the type scale: the UI font and its heading weight (the
    // same font when there is no heading face). Set once fonts are loaded.
    void setFonts(ImFont* regular, ImFont* heading);

    // The palette in use, and the desktop's preference it follows under
    // PaletteChoice::System.
    PaletteChoice choice() const { return paletteChoice; }
    void setChoice(PaletteChoice choice);
    void setDesktopPreference(PaletteKind kind);
    PaletteKind kind() const;
    const Palette& colours() const { return palette(kind()); }

    // Text zoom on top of the display's content scale: steps from 80 % to
    // 200 %, 100 % by default.
    float textZoom() const { return zoom; }
    void setTextZoom(float zoom);
    void zoomIn();
    void zoomOut();
    void resetZoom() { setTextZoom(1.0f); }
    // Ctrl+= (or Ctrl++, keypad +), Ctrl+- and Ctrl+0 in this frame; true
    // when the zoom changed. Inside a frame.
    bool handleZoomKeys();

    // Sets the GUI style's colours, sizes and radii for the palette and the
    // content scale, and the zoom; call when either changed, between frames.
    void apply(ImGuiStyle& style, float contentScale) const;
    // Bumped by every change; the application re-applies when it moves.
    unsigned revision() const { return changes; }

    TextStyle text(TextRole role) const;
    ImFont* font(bool heading) const;

private:
    ImFont* regularFont = nullptr;
    ImFont* headingFont = nullptr;
    PaletteChoice paletteChoice = PaletteChoice::System;
    PaletteKind desktop = PaletteKind::Dark;  // nothing answered: dark
    float zoom = 1.0f;
    unsigned changes = 0;
};

// Drawing helpers that take their sizes and colours from the active theme.
namespace themed {

// The factor the display's content scale puts on every size given at a
// scale of 1. Inside a frame.
inline float scale() { return ImGui::GetStyle().FontScaleDpi; }
inline float px(float size) { return size * scale(); }
inline ImU32 u32(const ImVec4& colour) { return ImGui::GetColorU32(colour); }
// Pictures are drawn as they are: no tint.
inline constexpr ImU32 imageUntinted = IM_COL32_WHITE;

// Pushes the role's font, size and colour for the widgets that follow; pop
// with popText.
void pushText(TextRole role);
void popText();
// One line (wrapped when `wrap`) of text in a role.
void text(TextRole role, const char* text, bool wrap = false);
// The height of a line of text in a role at the current scale and zoom.
float lineHeight(TextRole role);

// A button in the accent colours (the page's or dialog's primary action).
bool accentButton(const char* label, ImVec2 size = ImVec2(0.0f, 0.0f));
// A small rounded badge with the text, on the current line.
void badge(const char* text);
// A section heading with the space above it.
void sectionHeading(const char* text);
// Marks the tab item just begun as the selected one: a bar along its foot.
void selectedTabBar();

}  // namespace themed
