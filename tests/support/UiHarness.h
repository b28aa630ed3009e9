// Runs real Dear ImGui frames without a window: a context with a display size
// and a built font atlas, frames that call a page's (or the router's) update
// and render, the texts each frame drew, and clicks and typing aimed at items
// found by their label. Items are only reported by the test build of ImGui
// (IMGUI_ENABLE_TEST_ENGINE); the texts work with any build. Main thread
// only; one harness at a time.
#pragma once

#include "support/UiTestEngineSink.h"

#include <imgui.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class IPage;
class Router;

struct UiItem {
    unsigned int id = 0;
    std::string label;  // as given to the widget, "##" suffix included
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    unsigned int idSeed = 0;  // top of the ID stack when the item was added

    ImVec2 center() const { return ImVec2((minX + maxX) * 0.5f, (minY + maxY) * 0.5f); }
};

class UiHarness final : public UiTestEngineSink {
public:
    explicit UiHarness(int width = 1280, int height = 800);
    ~UiHarness() override;

    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // What every frame runs between NewFrame and Render; the argument is the
    // frame's delta time.
    void drive(std::function<void(float)> body);
    // update(dt) then render(width, height), as the application does.
    void driveRouter(Router& router);
    void drivePage(IPage& page);

    void setDisplaySize(int width, int height);
    // Texts are captured by default; benchmarks switch it off.
    void setCaptureText(bool capture) { captureText = capture; }

    void frame(int count = 1);
    // Runs frames until done() holds after one of them, or the limit passes.
    bool frameUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    bool frameUntilShown(const std::string& fragment,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // Every text the last frame drew, in drawing order (buttons as "[ Label ]").
    const std::string& text() const { return frameText; }
    bool shows(const std::string& fragment) const;
    // How often the fragment occurs in the last frame's text.
    int count(const std::string& fragment) const;

    // Items of the last frame. A label matches the whole label or the part
    // before "##"; widgets that report no label (combos, image buttons) are
    // found by the id the label has on the ID stack they were added with.
    const std::vector<UiItem>& items() const { return frameItems; }
    const UiItem* findItem(const std::string& label, int occurrence = 0) const;
    bool hasItem(const std::string& label) const { return findItem(label) != nullptr; }
    // Screen rectangle of the window whose name contains the fragment.
    bool findWindow(const std::string& nameFragment, ImVec2* min, ImVec2* max) const;

    // Each runs a few frames: aim, move, press, release. False when not found.
    bool click(const std::string& label, int occurrence = 0);
    bool clickWindow(const std::string& nameFragment);
    void clickAt(ImVec2 position);
    // Clicks the item to focus it, types the text and optionally presses Enter.
    bool type(const std::string& label, const std::string& text, bool pressEnter);
    void pressKey(ImGuiKey key);

    ImGuiContext* context() const { return ctx; }

    void itemAdded(unsigned int id, float minX, float minY, float maxX, float maxY) override;
    void itemInfo(unsigned int id, const char* label, int flags) override;

private:
    const UiItem* findItemById(unsigned int id) const;
    ImVec2 visibleCenter(const UiItem& item) const;
    void labelTabs();
    static bool labelMatches(const std::string& itemLabel, const std::string& label);

    ImGuiContext* ctx = nullptr;
    ImGuiContext* previous = nullptr;
    std::function<void(float)> body;
    bool captureText = true;
    int width;
    int height;

    // Filled while a frame runs, published when it ends.
    std::vector<UiItem> pendingItems;
    std::vector<UiItem> frameItems;
    std::string frameText;
};
