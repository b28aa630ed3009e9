// What of the GUI's state carries over into the next frame's drawing: which
// windows exist and how large their contents were, which window is hovered,
// which item is active or focused, what is open or hidden for measuring. When
// a frame leaves this as the frame before left it, and no input is waiting,
// the next frame would draw the same, so the frame loop stops settling.
// (Scroll positions and hovered items are left out: a frame applies them
// before it draws.) Main thread, between frames.
#pragma once

#include <cstdint>

struct ImGuiContext;

// 0 for a null context.
std::uint64_t guiSignature(const ImGuiContext* context);
