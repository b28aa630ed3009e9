/*
 * Keeps shaped layouts for reuse and draws them into an ImGui draw list. layout() finds an entry
 * by a hash of text and request, checks both, and shapes anew on a miss; draw() turns the glyphs
 * into textured quads with images from glyphAtlas. install() stores the object in ImGui's IO,
 * where current() finds it until uninstall() clears it. The weight stack stands apart: layout()
 * uses only the weight in its request.
 */
#include "text/TextSystem.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace text {

namespace {

// A layout not drawn for this many frames goes when the cache is full.
constexpr int keptFrames = 120;

std::uint64_t layoutKey(std::string_view text, const LayoutRequest& request) {
    std::uint64_t key = std::hash<std::string_view>{}(text);
    const auto mix = [&key](std::uint64_t value) {
        key ^= value + 0x9E3779B97F4A7C15ull + (key << 6) + (key >> 2);
    };
    mix(static_cast<std::uint64_t>(request.pixels));
    // Widths count in quarter pixels, so 100.0 and 100.1 both give 400 and share a layout.
    mix(static_cast<std::uint64_t>(std::lround(request.maxWidth * 4.0f)));
    mix(static_cast<std::uint64_t>(request.maxLines));
    mix((request.wrap ? 1u : 0u) | (request.ellipsis ? 2u : 0u) |
        (request.weight == FontWeight::Bold ? 4u : 0u));
    return key;
}

// Must compare the same fields with the same rounding as layoutKey(); a field added to
// LayoutRequest belongs in both.
bool sameRequest(const LayoutRequest& a, const LayoutRequest& b) {
    return a.pixels == b.pixels && std::lround(a.maxWidth * 4.0f) == std::lround(b.maxWidth * 4.0f) &&
           a.maxLines == b.maxLines && a.wrap == b.wrap && a.ellipsis == b.ellipsis && a.weight == b.weight;
}

}  // namespace

TextSystem::TextSystem(std::string primaryPath, int primaryIndex, FcConfig* config)
    : fontLibrary(std::move(primaryPath), primaryIndex, config),
      textShaper(fontLibrary),
      glyphAtlas(fontLibrary) {}

void TextSystem::pushWeight(FontWeight weight) {
    if (weightDepth < weights.size()) {
        weights[weightDepth] = weight;
    }
    // Counted even when the array is full, so that each pop still matches its push; weight() then
    // reports the deepest stored one.
    ++weightDepth;
}

void TextSystem::popWeight() {
    if (weightDepth > 0) {
        --weightDepth;
    }
}

FontWeight TextSystem::weight() const {
    if (weightDepth == 0) {
        return FontWeight::Regular;
    }
    return weights[std::min(weightDepth, weights.size()) - 1];
}

void TextSystem::install() {
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGui::GetIO().UserData = this;
    }
}

void TextSystem::uninstall() {
    if (ImGui::GetCurrentContext() != nullptr) {
        ImGui::GetIO().UserData = nullptr;
    }
}

TextSystem* TextSystem::current() {
    if (ImGui::GetCurrentContext() == nullptr) {
        return nullptr;
    }
    // The cast is unchecked, so UserData must hold a TextSystem or null.
    return static_cast<TextSystem*>(ImGui::GetIO().UserData);
}

// The reference lasts until a later call evicts or overwrites the entry.
const TextLayout& TextSystem::layout(std::string_view text, const LayoutRequest& request) {
    const std::uint64_t key = layoutKey(text, request);
    const int frame = ImGui::GetCurrentContext() != nullptr ? ImGui::GetFrameCount() : 0;
    auto found = layouts.find(key);
    // Different texts can share a key, so the text itself is compared; on a mismatch the entry is
    // overwritten below.
    if (found != layouts.end() && found->second.text == text && sameRequest(found->second.request, request)) {
        found->second.lastFrame = frame;
        return found->second.layout;
    }
    if (found == layouts.end() && layouts.size() >= maxLayouts) {
        // At frame 500 an entry last used at 379 goes and one from 380 stays. If that frees
        // nothing, the whole cache is emptied.
        std::erase_if(layouts,
                      [frame](const auto& entry) { return frame - entry.second.lastFrame > keptFrames; });
        if (layouts.size() >= maxLayouts) {
            layouts.clear();
        }
    }
    CachedLayout& entry = layouts[key];
    entry.text.assign(text);
    entry.request = request;
    entry.layout = textShaper.layout(text, request);
    entry.lastFrame = frame;
    return entry.layout;
}

const TextLayout* TextSystem::keptLayout(std::string_view text) const {
    // Ignores the request, so the result may have any size or width kept for this text.
    for (const auto& [key, entry] : layouts) {
        if (entry.text == text) {
            return &entry.layout;
        }
    }
    return nullptr;
}

void TextSystem::draw(ImDrawList* drawList, const TextLayout& layout, const ImVec2& origin, float boxWidth,
                      std::uint32_t colour, TextAlign align) {
    if (drawList == nullptr || layout.glyphs.empty()) {
        return;
    }
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const ImVec4 clip =
        drawList->_ClipRectStack.empty() ? ImVec4(-1e9f, -1e9f, 1e9f, 1e9f) : drawList->_ClipRectStack.back();
    // Colour images are tinted white, keeping only the text's alpha.
    const ImU32 colourGlyph = (colour & IM_COL32_A_MASK) | IM_COL32(255, 255, 255, 0);
    drawList->PushTexture(atlas->TexRef);
    float top = origin.y;
    for (const LayoutLine& line : layout.lines) {
        // Only the baseline is rounded; `top` keeps its fraction, so rounding errors do not add up
        // over the lines.
        const float baseline = std::round(top + layout.ascent);
        top += layout.lineHeight;
        if (baseline - layout.ascent > clip.w || baseline + layout.lineHeight < clip.y) {
            continue;  // the whole line is clipped away
        }
        float left = origin.x;
        if (align == TextAlign::Right || (align == TextAlign::Start && line.rtl)) {
            left = origin.x + boxWidth - line.width;
        } else if (align == TextAlign::Center) {
            left = origin.x + (boxWidth - line.width) * 0.5f;
        }
        for (std::uint32_t i = line.firstGlyph; i < line.firstGlyph + line.glyphCount; ++i) {
            const PlacedGlyph& placed = layout.glyphs[i];
            ImFontAtlasRect rect;
            const AtlasGlyph* image = glyphAtlas.glyph(atlas, placed.face, placed.id, layout.pixels, &rect);
            // Positions are already in the layout, so skipping a glyph does not move the others.
            if (image == nullptr || image->rect < 0) {
                continue;
            }
            const float x = std::round(left + placed.x + image->left);
            const float y = std::round(baseline + placed.y + image->top);
            if (x > clip.z || x + image->width < clip.x) {
                continue;
            }
            // Reserved after the skips, because exactly one quad must be written for each
            // reservation.
            drawList->PrimReserve(6, 4);
            drawList->PrimRectUV(ImVec2(x, y), ImVec2(x + image->width, y + image->height), rect.uv0,
                                 rect.uv1, image->color ? colourGlyph : colour);
        }
    }
    drawList->PopTexture();
}

}  // namespace text
