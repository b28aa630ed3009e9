/*
 * Folds the GUI state that affects the next frame into one 64-bit hash. guiSignature feeds focus
 * and popup state, then the tab bars, then the windows into a Mix, whose result depends on the
 * order and size of the fields. Values are only meant to be compared with each other within a run.
 */
#include "app/GuiSignature.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>

namespace {

// FNV-1a over the fields, in order.
class Mix {
public:
    // Hashes the raw bytes, so it suits plain values without padding, whose bytes could differ
    // between equal objects.
    template <typename T>
    void add(const T& value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (unsigned char b : bytes) {
            hash = (hash ^ b) * 1099511628211ull;
        }
    }
    // Whole pixels: sub-pixel jitter of a layout does not show.
    void add(ImVec2 v) {
        // Positions of 9.6 and 10.4 both count as 10.
        add(static_cast<long>(std::lround(v.x)));
        add(static_cast<long>(std::lround(v.y)));
    }
    std::uint64_t value() const { return hash; }

private:
    std::uint64_t hash = 1469598103934665603ull;
};

}  // namespace

std::uint64_t guiSignature(const ImGuiContext* context) {
    if (context == nullptr) {
        return 0;
    }
    const ImGuiContext& g = *context;
    Mix mix;
    mix.add(g.HoveredWindow != nullptr ? g.HoveredWindow->ID : 0u);
    mix.add(g.ActiveId);
    mix.add(g.NavId);
    mix.add(g.NavWindow != nullptr ? g.NavWindow->ID : 0u);
    mix.add(g.NavCursorVisible);
    mix.add(g.OpenPopupStack.Size);
    mix.add(g.DragDropActive);
    mix.add(g.MouseCursor);
    mix.add(g.WantTextInputNextFrame);
    // Requests a frame leaves for the next one: keyboard moves and
    // activations, a tab chosen, a scroll asked for.
    mix.add(g.NavMoveSubmitted);
    mix.add(g.NavMoveScoringItems);
    mix.add(g.NavInitRequest);
    mix.add(g.NavNextActivateId);
    auto& tabBars = const_cast<ImPool<ImGuiTabBar>&>(g.TabBars);  // read only
    for (int i = 0; i < tabBars.GetMapSize(); ++i) {
        // A pool slot whose tab bar is gone yields null.
        if (const ImGuiTabBar* bar = tabBars.TryGetMapData(i)) {
            mix.add(bar->ID);
            mix.add(bar->SelectedTabId);
            mix.add(bar->NextSelectedTabId);
            mix.add(bar->VisibleTabId);
        }
    }
    for (const ImGuiWindow* window : g.Windows) {
        // A window active in either of the last two frames counts, so one that has just closed
        // still shows as a difference.
        if (!window->WasActive && !window->Active) {
            continue;
        }
        mix.add(window->ID);
        mix.add(window->Pos);
        mix.add(window->SizeFull);
        mix.add(window->ContentSize);
        mix.add(window->ScrollMax);
        // Added as single floats: FLT_MAX would not fit the long that the ImVec2 overload rounds
        // to.
        mix.add(window->ScrollTarget.x);  // FLT_MAX: none pending
        mix.add(window->ScrollTarget.y);
        mix.add(window->Collapsed);
        mix.add(window->Hidden);
        mix.add(window->HiddenFramesCanSkipItems);
        mix.add(window->HiddenFramesCannotSkipItems);
        mix.add(window->HiddenFramesForRenderOnly);
        mix.add(window->AutoFitFramesX);
        mix.add(window->AutoFitFramesY);
    }
    return mix.value();
}
