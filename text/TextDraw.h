// Drawing text from the service (names, descriptions, usernames, changelog
// texts, file names, its error texts) shaped as a browser would, through the
// current ImGui context's TextSystem; without one installed (tests of pages
// alone) the text goes through ImGui's own text functions. Free functions;
// frame thread, inside an ImGui frame.
#pragma once

#include "text/TextLayout.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <string_view>

namespace text {

struct TextOptions {
    int maxLines = 1;      // 0: as many as the text needs
    bool wrap = false;     // break lines at the box's width
    bool ellipsis = true;  // end with "..." where text is left out
    TextAlign align = TextAlign::Start;
    // For items: the box is as wide as the widest line (a tooltip's text),
    // not the whole width given, so right-to-left lines end at its right.
    bool shrink = false;
    // Bold whatever weight is pushed (text drawn straight into a draw list
    // in a bold role: a card's title).
    bool bold = false;
};

// The weight of the shaped text that follows, until the matching pop (the
// theme's text roles push theirs). Without a text system they do nothing.
void pushWeight(FontWeight weight);
void popWeight();

// The text size a call asks for in pixels: `fontSize` as given to
// ImGui::PushFont (before the style's scales); 0: the current font size.
float pixelsFor(float fontSize);

// Draws `text` into `box` (its width bounds the lines; its top is the first
// line's top) at `fontSize` (see pixelsFor) in `colour` (0: the style's text
// colour). Returns the size the text takes.
ImVec2 drawText(ImDrawList* drawList, std::string_view text, float fontSize, ImU32 colour, const ImRect& box,
                const TextOptions& options = {});

// The size drawText would take with a box `width` wide (<= 0: unbounded).
ImVec2 measureText(std::string_view text, float fontSize, float width, const TextOptions& options = {});

// An item at the cursor, as ImGui::TextUnformatted: one line cut with "..."
// at the content region's width.
void textUnformatted(std::string_view text);
// As ImGui::TextWrapped: lines broken at the content region's width.
void textWrapped(std::string_view text);
// `text` as one line `width` wide shows it: whole, or its start up to a
// grapheme cluster boundary followed by "...", into `fitted` (for layouts
// that place other items by the text's width). Returns the fitted width.
float fitLine(std::string_view text, float fontSize, float width, std::string& fitted);

// One line cut with "..." at the content region's width, placed in the
// text's own width (for items that follow on the same line).
void textInline(std::string_view text);
// As ImGui::Selectable(label): the item keeps its label (its id, the
// keyboard, the log) and draws it shaped. Returns true when clicked.
bool selectable(const std::string& label, bool selected = false);
// As ImGui::Button(id) for a label of service text: the button is sized for
// `label`, which is drawn shaped on it; `id` ("##open") is its name. Without
// a text system, ImGui's own button with the label. True when clicked.
bool button(std::string_view label, const char* id);
// An item at the cursor `width` wide (<= 0: the content region's width)
// with these options, in the style's text colour.
void textItem(std::string_view text, float width, const TextOptions& options);

}  // namespace text
