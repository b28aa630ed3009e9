#include "support/UiHarness.h"

#include "ui/IPage.h"
#include "ui/Router.h"

#include <imgui_internal.h>

#include <thread>

namespace {

constexpr float frameSeconds = 1.0f / 60.0f;
// A dummy id for the font atlas: nothing is rendered.
constexpr ImTextureID fontTextureId = 1;

}  // namespace

UiHarness::UiHarness(int width, int height) : width(width), height(height) {
    previous = ImGui::GetCurrentContext();
    ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    io.DeltaTime = frameSeconds;
    unsigned char* pixels = nullptr;
    int atlasWidth = 0;
    int atlasHeight = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlasWidth, &atlasHeight);
    io.Fonts->SetTexID(fontTextureId);
    ImGui::StyleColorsDark();
    ctx->TestEngine = this;
    ctx->TestEngineHookItems = true;
}

UiHarness::~UiHarness() {
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(previous == ctx ? nullptr : previous);
}

void UiHarness::drive(std::function<void(float)> frameBody) { body = std::move(frameBody); }

void UiHarness::driveRouter(Router& router) {
    drive([this, &router](float deltaTime) {
        router.update(deltaTime);
        router.render(width, height);
    });
}

void UiHarness::drivePage(IPage& page) {
    drive([&page](float deltaTime) {
        page.update(deltaTime);
        page.render();
    });
}

void UiHarness::setDisplaySize(int newWidth, int newHeight) {
    width = newWidth;
    height = newHeight;
}

void UiHarness::frame(int count) {
    ImGui::SetCurrentContext(ctx);
    for (int i = 0; i < count; ++i) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        io.DeltaTime = frameSeconds;
        pendingItems.clear();
        ctx->TestEngine = this;
        ctx->TestEngineHookItems = true;
        ImGui::NewFrame();
        if (captureText) {
            ImGui::LogToBuffer();
        }
        if (body) {
            body(frameSeconds);
        }
        if (captureText) {
            frameText.assign(ctx->LogBuffer.c_str());
            ImGui::LogFinish();
        }
        ImGui::Render();
        frameItems.swap(pendingItems);
    }
}

bool UiHarness::frameUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        frame();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Responses arrive on other threads; let them run between frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool UiHarness::frameUntilShown(const std::string& fragment, std::chrono::milliseconds limit) {
    return frameUntil([this, &fragment] { return shows(fragment); }, limit);
}

bool UiHarness::shows(const std::string& fragment) const {
    return frameText.find(fragment) != std::string::npos;
}

int UiHarness::count(const std::string& fragment) const {
    if (fragment.empty()) {
        return 0;
    }
    int found = 0;
    for (std::size_t at = frameText.find(fragment); at != std::string::npos;
         at = frameText.find(fragment, at + fragment.size())) {
        ++found;
    }
    return found;
}

bool UiHarness::labelMatches(const std::string& itemLabel, const std::string& label) {
    if (itemLabel == label) {
        return true;
    }
    const std::size_t hidden = itemLabel.find("##");
    return hidden != std::string::npos && hidden > 0 && itemLabel.compare(0, hidden, label) == 0 &&
           label.size() == hidden;
}

const UiItem* UiHarness::findItem(const std::string& label, int occurrence) const {
    for (const UiItem& item : frameItems) {
        if (labelMatches(item.label, label) && occurrence-- == 0) {
            return &item;
        }
    }
    return nullptr;
}

bool UiHarness::findWindow(const std::string& nameFragment, ImVec2* min, ImVec2* max) const {
    for (ImGuiWindow* window : ctx->Windows) {
        if (window->Active && std::string(window->Name).find(nameFragment) != std::string::npos) {
            *min = window->Rect().Min;
            *max = window->Rect().Max;
            return true;
        }
    }
    return false;
}

void UiHarness::clickAt(ImVec2 position) {
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(position.x, position.y);
    frame();
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
    frame();
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
    frame();
}

bool UiHarness::click(const std::string& label, int occurrence) {
    const UiItem* item = findItem(label, occurrence);
    if (item == nullptr) {
        return false;
    }
    clickAt(item->center());
    return true;
}

bool UiHarness::clickWindow(const std::string& nameFragment) {
    ImVec2 min;
    ImVec2 max;
    if (!findWindow(nameFragment, &min, &max)) {
        return false;
    }
    clickAt(ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f));
    return true;
}

bool UiHarness::type(const std::string& label, const std::string& text, bool pressEnter) {
    if (!click(label)) {
        return false;
    }
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frame();
    if (pressEnter) {
        pressKey(ImGuiKey_Enter);
    }
    return true;
}

void UiHarness::pressKey(ImGuiKey key) {
    ImGui::SetCurrentContext(ctx);
    ImGui::GetIO().AddKeyEvent(key, true);
    frame();
    ImGui::GetIO().AddKeyEvent(key, false);
    frame();
}

void UiHarness::itemAdded(unsigned int id, float minX, float minY, float maxX, float maxY) {
    UiItem item;
    item.id = id;
    item.minX = minX;
    item.minY = minY;
    item.maxX = maxX;
    item.maxY = maxY;
    pendingItems.push_back(std::move(item));
}

void UiHarness::itemInfo(unsigned int id, const char* label, int /*flags*/) {
    // The info follows the add of the same item; search from the back.
    for (auto it = pendingItems.rbegin(); it != pendingItems.rend(); ++it) {
        if (it->id == id) {
            it->label = label != nullptr ? label : "";
            return;
        }
    }
}
