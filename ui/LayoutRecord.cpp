/*
 * Collects the rectangles of a frame's items and logs them when they change. A view calls begin,
 * then note straight after each item, as note reads ImGui's last one, then publish.
 */
#include "ui/LayoutRecord.h"

#include "platform/Platform.h"

#include <SDL3/SDL_log.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

void LayoutRecord::begin() {
    // Asked once per frame, so note and publish agree throughout it.
    enabled = SDL_GetLogPriority(SDL_LOG_CATEGORY_APPLICATION) <= SDL_LOG_PRIORITY_DEBUG;
    boxes.clear();
}

void LayoutRecord::note(const char* name, int index) {
    if (!enabled) {
        return;
    }
    // The part that can be clicked: what the window does not clip away.
    ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // An item wholly outside collapses to no size and is dropped below.
    rect.ClipWithFull(ImGui::GetCurrentWindow()->InnerClipRect);
    if (rect.GetWidth() < 1.0f || rect.GetHeight() < 1.0f) {
        return;
    }
    const ImVec2 min = rect.Min;
    const ImVec2 max = rect.Max;
    // "card" with index 3 becomes "card3"; a negative index adds nothing.
    Box box{index >= 0 ? std::string(name) + std::to_string(index) : std::string(name),
            static_cast<int>(std::lround(min.x)), static_cast<int>(std::lround(min.y)),
            static_cast<int>(std::lround(max.x)), static_cast<int>(std::lround(max.y))};
    boxes.push_back(std::move(box));
}

void LayoutRecord::publish() {
    // An emptied list also counts as a change and is logged as "none".
    if (!enabled || boxes == logged) {
        return;
    }
    logged = boxes;
    std::string line;
    for (const Box& box : boxes) {
        line += line.empty() ? "" : "; ";
        line += box.name + " " + std::to_string(box.left) + "," + std::to_string(box.top) + "-" +
                std::to_string(box.right) + "," + std::to_string(box.bottom);
    }
    logDebug("LayoutRecord: %s: %s", owner, line.empty() ? "none" : line.c_str());
}
