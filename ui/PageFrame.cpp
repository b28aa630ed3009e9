#include "ui/PageFrame.h"

#include "text/TextDraw.h"
#include "ui/Header.h"

#include "ui/PageText.h"
#include "ui/Router.h"

#include <imgui_internal.h>

#include <algorithm>
#include <unordered_map>

namespace {

// SDL's first extra mouse button (X1), the "back" button on most mice.
constexpr ImGuiMouseButton backMouseButton = 3;
// Readable dates are remembered, so frames do not format them again.
constexpr std::size_t maxRememberedDates = 512;
// The offline strip's height when last drawn: what the page leaves free
// below its end (main thread only).
float offlineStripHeight = 32.0f;

}  // namespace

float pageTop() { return Header::barHeight(); }

PageFrame::PageFrame(const char* name, Router* router, LayoutRecord* layout)
    : router(router), layout(layout) {
    if (layout != nullptr) {
        layout->begin();
    }
    if (router != nullptr) {
        router->getWindowSize(&width, &height);
    }
    const float top = pageTop();
    ImGui::SetNextWindowPos(ImVec2(0.0f, top));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height) - top));
    shown = ImGui::Begin(name, nullptr, pageWindowFlags);
}

PageFrame::~PageFrame() {
    if (shown && offlineAsOf != 0) {
        // The end of the page can be scrolled out from under the strip.
        ImGui::Dummy(ImVec2(1.0f, offlineStripHeight));
    }
    ImGui::End();
    if (offlineAsOf != 0) {
        drawOfflineStrip();
    }
    if (layout != nullptr) {
        layout->publish();
    }
}

bool PageFrame::backKeyPressed() {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.WantTextInput || ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId)) {
        return false;
    }
    return ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_Backspace, false) ||
           (io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_LeftArrow, false)) ||
           ImGui::IsMouseClicked(backMouseButton);
}

bool PageFrame::backButton(bool keys) {
    const bool clicked = ImGui::Button("<- Back");
    note("Back");
    if (!clicked && !(keys && backKeyPressed())) {
        return false;
    }
    if (router != nullptr) {
        router->pop();
    }
    return true;
}

void PageFrame::moveFocus(ImGuiID id) {
    if (id == 0) {
        return;
    }
    const bool ringShown = ImGui::GetCurrentContext()->NavCursorVisible;
    ImGui::SetFocusID(id, ImGui::GetCurrentWindow());
    ImGui::SetNavCursorVisible(ringShown);
}

bool PageFrame::drawStatus(const FetchStatus& status, const char* loadingText, bool* retry) {
    offlineAsOf =
        status.offlineAsOf != 0 && status.errorMessage.empty() && !status.loading ? status.offlineAsOf : 0;
    if (status.loading) {
        ImGui::TextUnformatted(loadingText);
        return true;
    }
    if (status.errorMessage.empty()) {
        return false;
    }
    errorText(status.errorMessage);
    *retry = ImGui::Button("Retry");
    note("Retry");
    return true;
}

void PageFrame::drawOfflineStrip() const {
    // Formatted again only when the time changes.
    static std::int64_t shownAsOf = 0;  // main thread only
    static std::string text;
    if (offlineAsOf != shownAsOf) {
        shownAsOf = offlineAsOf;
        text = "Offline \xe2\x80\x94 showing the catalogue as of " + localTimeText(offlineAsOf);
    }
    // Anchored at its bottom edge, as tall as its text wraps to; it takes
    // the clicks on it (none reaches the card under it) and never the focus.
    ImGui::SetNextWindowPos(ImVec2(0.0f, static_cast<float>(height)), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), 0.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, Theme::active().colours().surface);
    ImGui::PushStyleColor(ImGuiCol_Border, offlineColour());
    const bool open = ImGui::Begin(
        "##OfflineBanner", nullptr,
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
            ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::PopStyleColor(2);
    if (open) {
        ImGui::PushStyleColor(ImGuiCol_Text, offlineColour());
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        note("OfflineBanner");
        offlineStripHeight = ImGui::GetWindowHeight();
    }
    ImGui::End();
}

void PageFrame::errorText(const std::string& message) {
    // The message may be the service's own, in any script.
    ImGui::TextColored(errorColour(), "Error:");
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, errorColour());
    text::textWrapped(message);
    ImGui::PopStyleColor();
}

void PageFrame::dateText(const char* label, const std::string& raw, bool disabled) {
    static std::unordered_map<std::string, std::string> readable;  // main thread only
    auto found = readable.find(raw);
    if (found == readable.end()) {
        if (readable.size() >= maxRememberedDates) {
            readable.clear();
        }
        found = readable.emplace(raw, readableDate(raw)).first;
    }
    if (found->second.empty()) {
        // The service's text as it came, in any script: one line, cut only
        // at the page's edge (also inside a table's column).
        const float right = ImGui::GetCurrentWindow()->ContentRegionRect.Max.x;
        if (disabled) {
            ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        }
        text::textItem(std::string(label) + raw, std::max(1.0f, right - ImGui::GetCursorScreenPos().x), {});
        if (disabled) {
            ImGui::PopStyleColor();
        }
        return;
    }
    if (disabled) {
        ImGui::TextDisabled("%s%s", label, found->second.c_str());
    } else {
        ImGui::Text("%s%s", label, found->second.c_str());
    }
    ImGui::SetItemTooltip("%s", raw.c_str());
}
