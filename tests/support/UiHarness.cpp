/*
 * Drives an ImGui context of its own frame by frame and records what each frame produced, so tests
 * can look up items and act on them. frame() runs the body set by drive(), while the ImGui hooks
 * call itemAdded() and itemInfo() to fill pendingItems; after Render that list is swapped into
 * frameItems, which the item lookups read. Input methods queue ImGui IO events and run frames to
 * have them processed. A pointer from findItem() must not be kept across a frame().
 */
#include "support/UiHarness.h"

#include "ui/IPage.h"
#include "ui/Router.h"

#include <imgui_internal.h>

#include <algorithm>
#include <thread>

namespace {

// ImGui's time moves by this fixed step whatever the real clock does: frame(30) advances it by
// half a second.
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
    // This call builds the atlas, which has to exist before NewFrame; the pixels themselves go
    // unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlasWidth, &atlasHeight);
    io.Fonts->SetTexID(fontTextureId);
    ImGui::StyleColorsDark();
    ctx->TestEngine = this;
    ctx->TestEngineHookItems = true;
}

UiHarness::~UiHarness() {
    ImGui::DestroyContext(ctx);
    // Done after the destroy, so that the context from before construction ends up current again.
    ImGui::SetCurrentContext(previous == ctx ? nullptr : previous);
}

void UiHarness::drive(std::function<void(float)> frameBody) { body = std::move(frameBody); }

void UiHarness::driveRouter(Router& router) {
    // Holds the router by reference, so it must outlive the frames. Width and height are read anew
    // each frame, so setDisplaySize() reaches render().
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
        // The buffer is read before LogFinish(), which clears it. With capture off, frameText
        // keeps the last captured text.
        if (captureText) {
            frameText.assign(ctx->LogBuffer.c_str());
            ImGui::LogFinish();
        }
        ImGui::Render();
        // Has to come before the swap, since it fills in labels in pendingItems.
        labelTabs();
        frameItems.swap(pendingItems);
    }
}

// Checks done() after the frame and before the deadline, so even a zero limit runs one frame and
// can succeed.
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

// Counts without overlap, as the search resumes behind each hit: "aa" occurs twice in "aaaa". An
// empty fragment would never move the search on, hence the 0.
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

// "Save##dialog" matches "Save", since the 4 characters before "##" are compared; "Sa" does not
// match.
bool UiHarness::labelMatches(const std::string& itemLabel, const std::string& label) {
    if (itemLabel == label) {
        return true;
    }
    const std::size_t hidden = itemLabel.find("##");
    if (hidden == 0) {
        // A field whose label is drawn above it: "##Email" is the "Email" field.
        return itemLabel.compare(2, std::string::npos, label) == 0;
    }
    return hidden != std::string::npos && hidden > 0 && itemLabel.compare(0, hidden, label) == 0 &&
           label.size() == hidden;
}

// The occurrence counts from 0, drops only on a match and is shared by both passes: with 2 asked
// for and one labelled match, the second unlabelled match is returned.
const UiItem* UiHarness::findItem(const std::string& label, int occurrence) const {
    for (const UiItem& item : frameItems) {
        if (labelMatches(item.label, label) && occurrence-- == 0) {
            return &item;
        }
    }
    // Some widgets (combos, image buttons) report no label: match the id the
    // label gives on the ID stack the item was added with.
    for (const UiItem& item : frameItems) {
        if (item.label.empty() && ImHashStr(label.c_str(), 0, item.idSeed) == item.id && occurrence-- == 0) {
            return &item;
        }
    }
    return nullptr;
}

// Takes the first active match in ImGui's window list; min and max stay untouched when there is
// none.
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

// Move, press and release get a frame each, so the target is hovered before the button goes down.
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
    // Layouts settle in the frame after a change (tables measure their first
    // frame), so aim after one more frame and follow the item if it moves.
    frame();
    const UiItem* item = findItem(label, occurrence);
    if (item == nullptr) {
        return false;
    }
    // Copied because item points into frameItems, which the next frame() replaces.
    const unsigned int id = item->id;
    ImVec2 target = visibleCenter(*item);
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    // Stops once the item's centre equals the aimed position: if it jumps from y 50 to y 70, the
    // second try aims at 70. An item that vanishes ends the click before the button is pressed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        io.AddMousePosEvent(target.x, target.y);
        frame();
        const UiItem* moved = findItemById(id);
        if (moved == nullptr) {
            return false;
        }
        const ImVec2 now = visibleCenter(*moved);
        if (now.x == target.x && now.y == target.y) {
            break;
        }
        target = now;
    }
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
    frame();
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
    frame();
    return true;
}

// On a display 1280 wide, an item from x 1000 to 1800 is aimed at 1140; its full centre, 1400,
// would lie off the display.
ImVec2 UiHarness::visibleCenter(const UiItem& item) const {
    // The part of the item on the display: a wide widget may run off the edge.
    const float minX = std::max(item.minX, 0.0f);
    const float minY = std::max(item.minY, 0.0f);
    const float maxX = std::min(item.maxX, static_cast<float>(width));
    const float maxY = std::min(item.maxY, static_cast<float>(height));
    return ImVec2((minX + maxX) * 0.5f, (minY + maxY) * 0.5f);
}

const UiItem* UiHarness::findItemById(unsigned int id) const {
    for (const UiItem& item : frameItems) {
        if (item.id == id) {
            return &item;
        }
    }
    return nullptr;
}

bool UiHarness::clickWindow(const std::string& nameFragment) {
    frame();
    ImVec2 min;
    ImVec2 max;
    if (!findWindow(nameFragment, &min, &max)) {
        return false;
    }
    clickAt(ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f));
    return true;
}

// Relies on click() for the focus and for making ctx current. The characters get a frame before
// Enter is queued, so the field has taken the text when the key arrives.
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

// Compares the whole tab name, "##" suffix included, unlike findItem(). The tab must have appeared
// in an earlier frame; the request takes effect when its bar is next laid out, hence the frame.
bool UiHarness::selectTab(const std::string& label) {
    for (int i = 0; i < ctx->TabBars.GetMapSize(); ++i) {
        ImGuiTabBar* bar = ctx->TabBars.TryGetMapData(i);
        if (bar == nullptr) {
            continue;
        }
        for (ImGuiTabItem& tab : bar->Tabs) {
            if (label == ImGui::TabBarGetTabName(bar, &tab)) {
                bar->NextSelectedTabId = tab.ID;
                frame();
                return true;
            }
        }
    }
    return false;
}

void UiHarness::labelTabs() {
    // Tab items report no label through the hooks; their tab bars know it.
    for (int i = 0; i < ctx->TabBars.GetMapSize(); ++i) {
        ImGuiTabBar* bar = ctx->TabBars.TryGetMapData(i);
        if (bar == nullptr) {
            continue;
        }
        for (ImGuiTabItem& tab : bar->Tabs) {
            for (UiItem& item : pendingItems) {
                if (item.id == tab.ID && item.label.empty()) {
                    item.label = ImGui::TabBarGetTabName(bar, &tab);
                }
            }
        }
    }
}

void UiHarness::itemAdded(unsigned int id, float minX, float minY, float maxX, float maxY) {
    UiItem item;
    item.id = id;
    item.minX = minX;
    item.minY = minY;
    item.maxX = maxX;
    item.maxY = maxY;
    // The seed has to be taken now, as the ID stack changes with later widgets; findItem() hashes
    // labels with it. Without a current window it stays 0.
    if (ctx->CurrentWindow != nullptr && !ctx->CurrentWindow->IDStack.empty()) {
        item.idSeed = ctx->CurrentWindow->IDStack.back();
    }
    pendingItems.push_back(std::move(item));
}

void UiHarness::itemInfo(unsigned int id, const char* label, int /*flags*/) {
    // The info follows the add of the same item; search from the back.
    for (auto it = pendingItems.rbegin(); it != pendingItems.rend(); ++it) {
        if (it->id == id) {
            // A null label becomes empty, which lets findItem() fall back to the id.
            it->label = label != nullptr ? label : "";
            return;
        }
    }
}
