// The page frame's shared pieces in a real GL context with the application's
// text system: a date the client cannot read is shown as the service sent it,
// shaped, in any script; one it can read is the client's own text.
#include "app/ImGuiLayer.h"
#include "support/GlTestContext.h"
#include "text/TextSystem.h"
#include "ui/PageFrame.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

namespace {

TEST(PageFrameGlTest, UnreadableDatesAreShownAsSentAndShaped) {
    GlTestContext gl(800, 600);
    ASSERT_TRUE(gl.ok()) << gl.error();
    ImGuiLayer layer;
    ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
    text::TextSystem* system = text::TextSystem::current();
    ASSERT_NE(system, nullptr);
    struct Case {
        const char* name;
        std::string raw;
        bool disabled;
        bool shaped;  // shown as sent; else formatted by the client
    };
    const Case cases[] = {
        {"readable", "2024-08-26T12:47:00Z", true, false},
        {"Arabic", "٢٦ أغسطس ٢٠٢٤", true, true},
        {"Japanese era", "令和6年8月26日", false, true},
        {"Thai", "26 สิงหาคม 2567", false, true},
    };
    for (int frame = 0; frame < 2; ++frame) {
        layer.beginFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("Dates");
        for (const Case& c : cases) {
            PageFrame::dateText("Created: ", c.raw, c.disabled);
        }
        ImGui::End();
        layer.endFrame();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const text::TextLayout* layout = system->keptLayout("Created: " + c.raw);
        if (!c.shaped) {
            EXPECT_EQ(layout, nullptr) << "the client's own date stays a label";
            continue;
        }
        ASSERT_NE(layout, nullptr) << "went through the text system";
        ASSERT_EQ(layout->lines.size(), 1u);
        EXPECT_FALSE(layout->cut);
        for (const text::PlacedGlyph& glyph : layout->glyphs) {
            EXPECT_NE(glyph.id, 0u) << "no .notdef box at byte " << glyph.cluster;
        }
    }
    layer.shutdown();
}

}  // namespace
