#include "ui/PageFrame.h"

#include "ui/Router.h"

PageFrame::PageFrame(const char* name, Router* router) : router(router) {
    int width = 1280;
    int height = 800;
    if (router != nullptr) {
        router->getWindowSize(&width, &height);
    }
    ImGui::SetNextWindowPos(ImVec2(0.0f, headerHeight));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height) - headerHeight));
    shown = ImGui::Begin(name, nullptr, pageWindowFlags);
}

PageFrame::~PageFrame() { ImGui::End(); }

bool PageFrame::backButton() {
    if (!ImGui::Button("<- Back")) {
        return false;
    }
    if (router != nullptr) {
        router->pop();
    }
    return true;
}

bool PageFrame::drawStatus(const FetchStatus& status, const char* loadingText, bool* retry) {
    if (status.loading) {
        ImGui::TextUnformatted(loadingText);
        return true;
    }
    if (status.errorMessage.empty()) {
        return false;
    }
    ImGui::TextColored(errorColour, "Error: %s", status.errorMessage.c_str());
    *retry = ImGui::Button("Retry");
    return true;
}
