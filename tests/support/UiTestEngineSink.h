// What the ImGui build used by the tests reports about every item it adds:
// the hooks in support/imgui/UiTestEngineHooks.cpp forward to the sink that
// the context's TestEngine pointer names. Main thread only.
#pragma once

struct ImGuiContext;

class UiTestEngineSink {
public:
    virtual ~UiTestEngineSink() = default;
    // An item with a non-zero id and its rectangle in screen coordinates.
    virtual void itemAdded(unsigned int id, float minX, float minY, float maxX, float maxY) = 0;
    // The label (and status flags) of an item added just before.
    virtual void itemInfo(unsigned int id, const char* label, int flags) = 0;
};
