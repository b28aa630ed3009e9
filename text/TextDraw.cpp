/*
 * Draws, measures and places text by one of two routes, chosen anew on each call: the current
 * TextSystem when it has faces, otherwise ImGui's own font. On the first route the options become
 * a LayoutRequest, and the system's layout for it is measured or drawn. Items measure first,
 * reserve their space with ImGui, and draw only if ImGui reports them visible. The drawing paths
 * also feed ImGui's log, and take care that a text is not logged twice.
 */
#include "text/TextDraw.h"

#include "text/TextSystem.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace text {

namespace {

// Measuring and drawing both build their request here, so equal inputs ask for the same layout and
// the drawn text fits the measured size.
LayoutRequest requestFor(float pixels, float width, const TextOptions& options) {
    LayoutRequest request;
    const TextSystem* system = TextSystem::current();
    const bool bold = options.bold || (system != nullptr && system->weight() == FontWeight::Bold);
    request.weight = bold ? FontWeight::Bold : FontWeight::Regular;
    // Layouts are made at whole pixel sizes of at least 1: 13.4 becomes 13 and 0.3 becomes 1.
    request.pixels = std::max(1, static_cast<int>(std::lround(pixels)));
    request.maxWidth = width;
    request.maxLines = options.maxLines;
    request.wrap = options.wrap;
    request.ellipsis = options.ellipsis;
    return request;
}

// What was drawn goes to ImGui's log when it is on (log to clipboard, the
// tests' view of a frame), whole, as ImGui logs the texts it cuts.
void logText(std::string_view text, const ImRect& box) {
    if (ImGui::GetCurrentContext()->LogEnabled) {
        ImGui::LogRenderedText(&box.Min, text.data(), text.data() + text.size());
    }
}

// ImGui's own drawing, for a context without a text system.
ImVec2 drawWithImGui(ImDrawList* drawList, std::string_view text, float pixels, ImU32 colour,
                     const ImRect& box, const TextOptions& options) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // RenderTextEllipsis logs its text itself.
    const bool cutByImGui =
        !(options.wrap && box.GetWidth() > 0.0f) && box.GetWidth() > 0.0f &&
        ImGui::GetFont()->CalcTextSizeA(pixels, FLT_MAX, 0.0f, begin, end).x > box.GetWidth();
    // `cutByImGui` repeats the conditions that lead to RenderTextEllipsis below. The two must
    // change together, or a text is logged twice or not at all.
    if (!cutByImGui) {
        logText(text, box);
    }
    ImFont* font = ImGui::GetFont();
    const float width = box.GetWidth();
    if (options.wrap && width > 0.0f) {
        const ImVec2 size = font->CalcTextSizeA(pixels, FLT_MAX, width, begin, end);
        // ImGui's lines are `pixels` high, so two lines at 16 pixels are clipped at 32. Lines past
        // the limit are hidden by the clip rectangle, without dots.
        const float lines = options.maxLines > 0 ? pixels * static_cast<float>(options.maxLines) : size.y;
        const ImVec4 clip(box.Min.x, box.Min.y, box.Max.x, box.Min.y + std::min(lines, size.y));
        drawList->AddText(font, pixels, box.Min, colour, begin, end, width, &clip);
        return ImVec2(std::min(size.x, width), std::min(lines, size.y));
    }
    const ImVec2 size = font->CalcTextSizeA(pixels, FLT_MAX, 0.0f, begin, end);
    if (width > 0.0f && size.x > width) {
        // RenderTextEllipsis takes no colour and draws in the style's text colour, so the wanted
        // one is pushed around it.
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        ImGui::RenderTextEllipsis(drawList, box.Min, ImVec2(box.Max.x, box.Min.y + pixels), box.Max.x, begin,
                                  end, &size);
        ImGui::PopStyleColor();
        return ImVec2(width, pixels);
    }
    drawList->AddText(font, pixels, box.Min, colour, begin, end);
    return size;
}

}  // namespace

void pushWeight(FontWeight weight) {
    // Push and pop each look up the current system, so the same one has to be current at both for
    // them to match.
    if (TextSystem* system = TextSystem::current()) {
        system->pushWeight(weight);
    }
}

void popWeight() {
    if (TextSystem* system = TextSystem::current()) {
        system->popWeight();
    }
}

float pixelsFor(float fontSize) {
    if (fontSize <= 0.0f) {
        // The current size already includes the style's scales, so it is returned as it is. A
        // given size is multiplied: 16 with scales 1 and 1.5 gives 24.
        return ImGui::GetFontSize();
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    return fontSize * style.FontScaleMain * style.FontScaleDpi;
}

ImVec2 drawText(ImDrawList* drawList, std::string_view text, float fontSize, ImU32 colour, const ImRect& box,
                const TextOptions& options) {
    // Resolved before the routes part, so both draw in the same colour. A colour of 0 therefore
    // cannot be used to draw invisibly.
    if (colour == 0) {
        colour = ImGui::GetColorU32(ImGuiCol_Text);
    }
    const float pixels = pixelsFor(fontSize);
    TextSystem* system = TextSystem::current();
    if (system == nullptr || !system->fonts().hasFaces()) {
        return drawWithImGui(drawList, text, pixels, colour, box, options);
    }
    const TextLayout& layout = system->layout(text, requestFor(pixels, box.GetWidth(), options));
    system->draw(drawList, layout, box.Min, box.GetWidth(), colour, options.align);
    logText(text, box);
    return ImVec2(layout.width, layout.lineHeight * static_cast<float>(layout.lines.size()));
}

ImVec2 measureText(std::string_view text, float fontSize, float width, const TextOptions& options) {
    const float pixels = pixelsFor(fontSize);
    TextSystem* system = TextSystem::current();
    if (system == nullptr || !system->fonts().hasFaces()) {
        const ImVec2 size = ImGui::GetFont()->CalcTextSizeA(pixels, FLT_MAX, options.wrap ? width : 0.0f,
                                                            text.data(), text.data() + text.size());
        // A line wider than the box is cut to it when drawn, so the width reported stops there
        // too.
        return ImVec2(width > 0.0f ? std::min(size.x, width) : size.x, size.y);
    }
    const TextLayout& layout = system->layout(text, requestFor(pixels, width, options));
    return ImVec2(layout.width, layout.lineHeight * static_cast<float>(layout.lines.size()));
}

float fitLine(std::string_view text, float fontSize, float width, std::string& fitted) {
    constexpr std::string_view dots = "...";
    const float pixels = pixelsFor(fontSize);
    TextSystem* system = TextSystem::current();
    if (system == nullptr || !system->fonts().hasFaces()) {
        ImFont* font = ImGui::GetFont();
        const char* begin = text.data();
        const char* end = text.data() + text.size();
        const float whole = font->CalcTextSizeA(pixels, FLT_MAX, 0.0f, begin, end).x;
        if (whole <= width) {
            fitted.assign(text);
            return whole;
        }
        // The dots' width is set aside first: with a width of 100 and dots of 12, the text gets
        // 88. Without any room the result is the dots alone.
        const float room = width - font->CalcTextSizeA(pixels, FLT_MAX, 0.0f, dots.data(), dots.data() + 3).x;
        const char* cut = begin;
        if (room > 0.0f) {
            // Stops at the first character that would pass `room` and leaves its position in
            // `cut`.
            font->CalcTextSizeA(pixels, room, 0.0f, begin, end, &cut);
        }
        fitted.assign(begin, cut);
        fitted.append(dots);
        return font->CalcTextSizeA(pixels, FLT_MAX, 0.0f, fitted.c_str()).x;
    }
    // The default options ask for one unwrapped line with an ellipsis, the same as drawText draws
    // by default.
    const TextLayout& layout = system->layout(text, requestFor(pixels, width, TextOptions{}));
    if (!layout.cut || layout.lines.empty()) {
        fitted.assign(text);
    } else {
        // `textEnd` is used as a byte offset into `text`, so the kept start is copied from the
        // original and the dots are added to it.
        fitted.assign(text.substr(0, std::min<std::size_t>(layout.lines.front().textEnd, text.size())));
        fitted.append(dots);
    }
    return layout.width;
}

void textItem(std::string_view text, float width, const TextOptions& options) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) {
        return;
    }
    // On a line aligned to framed widgets (AlignTextToFramePadding), text
    // starts lower, as ImGui's own text does.
    const ImVec2 position(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
    // At least one pixel, because a width of 0 would mean unbounded and the text would run out of
    // a full row.
    const float bound = width > 0.0f ? width : std::max(1.0f, ImGui::GetContentRegionAvail().x);
    const ImVec2 size = measureText(text, 0.0f, bound, options);
    // Never lower than ImGui's text line, so empty or small text keeps the row's height.
    const float height = std::max(size.y, ImGui::GetTextLineHeight());
    // Alignment works within this width: text 120 wide in a bound of 300 gets a box of 120 when
    // shrunk, and otherwise lines up against all 300.
    const float boxWidth = options.shrink ? std::min(bound, size.x) : bound;
    const ImRect box(position, ImVec2(position.x + boxWidth, position.y + height));
    // The item takes the text's size, as ImGui's own text items do; text
    // wrapped into several lines takes the whole width it was wrapped at, so
    // a window sized to its content keeps its width (it would otherwise
    // shrink to the longest line, wrap narrower next frame, and so on).
    const bool wrapped = options.wrap && !options.shrink && size.y > ImGui::GetTextLineHeight() * 1.5f;
    // One and a half lines tells wrapped text from a single tall line: with ImGui lines of 16
    // pixels the mark is 24, so a height of 20 is one line and 32 is wrapped.
    ImGui::ItemSize(ImVec2(wrapped ? bound : size.x, height), 0.0f);
    // The space is already reserved by now, so text scrolled out of view still holds its place but
    // is neither drawn nor logged.
    if (!ImGui::ItemAdd(box, 0)) {
        return;
    }
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    TextSystem* system = TextSystem::current();
    if (system == nullptr || !system->fonts().hasFaces()) {
        drawWithImGui(window->DrawList, text, pixelsFor(0.0f), colour, box, options);
        return;
    }
    // Laid out at the bound (what was measured), placed in the box.
    const TextLayout& layout = system->layout(text, requestFor(pixelsFor(0.0f), bound, options));
    // Aligned within `boxWidth`, not the bound, or a shrunk item's right-aligned lines would land
    // outside its box.
    system->draw(window->DrawList, layout, box.Min, boxWidth, colour, options.align);
    logText(text, box);
}

void textUnformatted(std::string_view text) { textItem(text, 0.0f, TextOptions{}); }

void textInline(std::string_view text) {
    TextOptions options;
    options.shrink = true;
    textItem(text, 0.0f, options);
}

bool selectable(const std::string& label, bool selected) {
    TextSystem* system = TextSystem::current();
    if (system == nullptr || !system->fonts().hasFaces()) {
        return ImGui::Selectable(label.c_str(), selected);
    }
    // ImGui lays the item out and logs its label; its own glyphs are drawn
    // transparent under the shaped ones.
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
    const bool clicked = ImGui::Selectable(label.c_str(), selected);
    // Popped before the shaped text is drawn, since that reads the style's text colour below and
    // would be transparent too.
    ImGui::PopStyleColor();
    // The click is still returned when nothing is drawn.
    if (!ImGui::IsItemVisible()) {
        return clicked;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // Selectable widens its rectangle by half the item spacing so that neighbours leave no gaps.
    // Taking it off again puts the shaped text where ImGui's label would be: a spacing of 8 by 4
    // gives 4 and 2 pixels.
    const ImVec2 pad(IM_TRUNC(style.ItemSpacing.x * 0.5f), IM_TRUNC(style.ItemSpacing.y * 0.5f));
    const ImRect box(ImVec2(min.x + pad.x, min.y + pad.y), ImVec2(max.x - pad.x, max.y - pad.y));
    // ImGui hides a label from "##" on, so "Open##3" shows "Open". Without the mark, find returns
    // npos and the minimum keeps the whole label.
    const std::string_view visible(label.data(), std::min(label.size(), label.find("##")));
    const TextLayout& layout =
        system->layout(visible, requestFor(pixelsFor(0.0f), box.GetWidth(), TextOptions{}));
    system->draw(ImGui::GetWindowDrawList(), layout, box.Min, box.GetWidth(),
                 ImGui::GetColorU32(ImGuiCol_Text), TextAlign::Start);
    return clicked;
}

bool button(std::string_view label, const char* id) {
    TextSystem* system = TextSystem::current();
    if (system == nullptr || !system->fonts().hasFaces()) {
        // Joined into one ImGui label: "Open" and "##open" show "Open", with the id behind the
        // mark.
        std::string whole(label);
        whole += id;
        return ImGui::Button(whole.c_str());
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    // Measured unbounded, so the button grows to its label and does not cut it.
    const ImVec2 size = measureText(label, 0.0f, 0.0f);
    const ImVec2 frame(size.x + style.FramePadding.x * 2.0f,
                       std::max(size.y, ImGui::GetTextLineHeight()) + style.FramePadding.y * 2.0f);
    // An id starting with "##" has no visible part, so ImGui draws just the frame and the label
    // goes on top.
    const bool clicked = ImGui::Button(id, frame);
    if (ImGui::IsItemVisible()) {
        const ImVec2 min = ImGui::GetItemRectMin();
        const ImVec2 origin(min.x + style.FramePadding.x, min.y + style.FramePadding.y);
        // The box is one pixel wider than the measured text, so a label that just fits is not cut
        // with dots. The colour 0 picks the style's text colour.
        drawText(ImGui::GetWindowDrawList(), label, 0.0f, 0,
                 ImRect(origin, ImVec2(origin.x + size.x + 1.0f, origin.y + size.y)));
    }
    return clicked;
}

void textWrapped(std::string_view text) {
    TextOptions options;
    // No line limit and no ellipsis, so nothing is left out and the item grows downwards instead.
    options.maxLines = 0;
    options.wrap = true;
    options.ellipsis = false;
    textItem(text, 0.0f, options);
}

}  // namespace text
