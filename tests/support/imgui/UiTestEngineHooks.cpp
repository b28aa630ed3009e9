// The four functions that an ImGui build with IMGUI_ENABLE_TEST_ENGINE calls.
// They live inside that library so that static linking resolves them, and
// forward to the UiTestEngineSink installed in the context's TestEngine.
#include "support/UiTestEngineSink.h"

#include <imgui.h>
#include <imgui_internal.h>

void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, ImGuiID id, const ImRect& bb,
                                 const ImGuiLastItemData* /*itemData*/) {
    if (ctx == nullptr || ctx->TestEngine == nullptr) {
        return;
    }
    static_cast<UiTestEngineSink*>(ctx->TestEngine)->itemAdded(id, bb.Min.x, bb.Min.y, bb.Max.x, bb.Max.y);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* ctx, ImGuiID id, const char* label,
                                  ImGuiItemStatusFlags flags) {
    if (ctx == nullptr || ctx->TestEngine == nullptr) {
        return;
    }
    static_cast<UiTestEngineSink*>(ctx->TestEngine)->itemInfo(id, label, flags);
}

void ImGuiTestEngineHook_Log(ImGuiContext* /*ctx*/, const char* /*fmt*/, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext* /*ctx*/, ImGuiID /*id*/) { return nullptr; }
