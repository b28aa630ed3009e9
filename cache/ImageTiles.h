// A ready image as the textures that hold it: one for most images, a stack of
// horizontal bands for a large one (each band its own texture, made and
// filled in one step, so that no frame pays for the whole image's storage).
#pragma once

#include <imgui.h>

#include <array>

namespace cache {

// One band: rows [firstRow, firstRow + rows) of the image.
struct ImageTile {
    ImTextureID texture = 0;
    int firstRow = 0;
    int rows = 0;
};

// Every band of one image, top to bottom; count 0 while there is none.
struct ImageTiles {
    static constexpr int kMax = 32;
    std::array<ImageTile, kMax> tiles{};
    int count = 0;
};

}  // namespace cache
