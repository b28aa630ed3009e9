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

}  // namespace

float pageTop() { return Header::barHeight(); }

PageFrame::PageFrame(const char* name, Router* router, LayoutRecord* layout)
    : router(router), layout(layout) {
    if (layout != nullptr) {
        layout->begin();
    }
    int width = 1280;
    int height = 800;
    if (router != nullptr) {
        router->getWindowSize(&width, &height);
    }
    const float top = pageTop();
    ImGui::SetNextWindowPos(ImVec2(0.0f, top));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height) - top));
    shown = ImGui::Begin(name, nullptr, pageWindowFlags);
}

PageFrame::~PageFrame() {
    if (layout != nullptr) {
        layout->publish();
    }
    ImGui::End();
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
    if (status.offlineAsOf != 0 && status.errorMessage.empty() && !status.loading) {
        offlineBanner(status.offlineAsOf);
    }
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

void PageFrame::offlineBanner(std::int64_t asOf) {
    // Formatted again only when the time changes.
    static std::int64_t shownAsOf = 0;  // main thread only
    static std::string text;
    if (asOf != shownAsOf) {
        shownAsOf = asOf;
        text = "Offline \xe2\x80\x94 showing the catalogue as of " + localTimeText(asOf);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, offlineColour());
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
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
