// Drawing a picture held as several textures (bands of rows): every band in
// order, each where its rows belong in the box, the next drawn over the
// pixel it overlaps, the rounding on the outer corners only.
#include "support/UiHarness.h"
#include "ui/PageImage.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <vector>

namespace {

struct Band {
    ImTextureID texture;
    float top = 1e9f;
    float bottom = -1e9f;
    float maxV = 0.0f;
    int vertices = 0;
};

TEST(PageImageTest, BandsFillTheBoxInOrderWithTheRoundingOnTheOuterCornersOnly) {
    PageImage image;
    image.texture = 11;
    image.width = 200;
    image.height = 100;
    image.tiles.count = 3;
    image.tiles.tiles[0] = cache::ImageTile{11, 0, 40};
    image.tiles.tiles[1] = cache::ImageTile{12, 40, 40};
    image.tiles.tiles[2] = cache::ImageTile{13, 80, 20};
    const ImVec2 min(10.0f, 20.0f);
    const ImVec2 max(410.0f, 220.0f);  // twice the image's size

    UiHarness ui;
    std::vector<Band> bands;
    ui.drive([&](float) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("Pictures");
        ImDrawList* drawList = ImGui::GetWindowDrawList();
        const int firstCommand = drawList->CmdBuffer.Size - 1;
        addImage(drawList, image, min, max, IM_COL32_WHITE, 12.0f);
        bands.clear();
        for (int c = std::max(0, firstCommand); c < drawList->CmdBuffer.Size; ++c) {
            const ImDrawCmd& command = drawList->CmdBuffer[c];
            if (command.ElemCount == 0) {
                continue;
            }
            Band band{command.GetTexID()};
            for (unsigned int i = 0; i < command.ElemCount; ++i) {
                const ImDrawVert& v =
                    drawList->VtxBuffer[command.VtxOffset + drawList->IdxBuffer[command.IdxOffset + i]];
                band.top = std::min(band.top, v.pos.y);
                band.bottom = std::max(band.bottom, v.pos.y);
                band.maxV = std::max(band.maxV, v.uv.y);
                ++band.vertices;
            }
            bands.push_back(band);
        }
        ImGui::End();
    });
    ui.frame();
    ASSERT_EQ(bands.size(), 3u);
    const float expected[3][2] = {{20.0f, 100.0f}, {100.0f, 180.0f}, {180.0f, 220.0f}};
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(bands[n].texture, static_cast<ImTextureID>(11 + n));
        // Soft edges reach half a pixel out of a rounded band.
        EXPECT_NEAR(bands[n].top, expected[n][0], 0.51f);
        const float overlap = n < 2 ? 1.0f : 0.0f;
        EXPECT_NEAR(bands[n].bottom, expected[n][1] + overlap, 0.51f);
        EXPECT_GE(bands[n].maxV, 1.0f);
    }
    // A soft-edged quad: two triangles and a fringe along its four sides.
    EXPECT_EQ(bands[1].vertices, 30) << "a plain quad between";
    EXPECT_GT(bands[0].vertices, 30) << "rounded top corners";
    EXPECT_GT(bands[2].vertices, 30) << "rounded bottom corners";
}

}  // namespace
