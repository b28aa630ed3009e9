// The harness itself: texts of a frame, clicks on buttons found by label,
// typing into a text field, clicks inside a child window.
#include "support/UiHarness.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>

TEST(UiHarnessTest, CapturesTextsAndClicksButtonsByLabel) {
    UiHarness ui;
    int clicks = 0;
    ui.drive([&](float) {
        ImGui::SetNextWindowPos(ImVec2(0, 60));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("Probe", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::Text("Page %d of %d", 2, 5);
        if (ImGui::Button("Retry")) {
            ++clicks;
        }
        ImGui::SameLine();
        // ImGui doesn't show what follows "##" but keeps it in the item's ID, so the checks below
        // look the button up by its visible label and by its full one.
        ImGui::Button("Other##hidden");
        ImGui::End();
    });
    ui.frame();
    EXPECT_TRUE(ui.shows("Page 2 of 5"));
    EXPECT_TRUE(ui.shows("[ Retry ]"));
    ASSERT_TRUE(ui.hasItem("Other"));
    EXPECT_TRUE(ui.hasItem("Other##hidden"));
    // A mere prefix of a label must not match.
    EXPECT_FALSE(ui.hasItem("Oth"));
    ASSERT_TRUE(ui.click("Retry"));
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(ui.click("Missing"));
}

TEST(UiHarnessTest, TypesIntoATextFieldAndPressesEnter) {
    UiHarness ui;
    std::string submitted;
    int submissions = 0;
    ui.drive([&](float) {
        ImGui::Begin("Probe");
        // The buffer is empty again each frame. ImGui keeps the text itself while the field is
        // being edited and writes it back here, so it is complete when Enter makes InputText
        // return true.
        char buffer[64] = {};
        if (ImGui::InputText("##Field", buffer, sizeof buffer, ImGuiInputTextFlags_EnterReturnsTrue)) {
            submitted = buffer;
            ++submissions;
        }
        ImGui::End();
    });
    ui.frame();
    // The é takes two bytes in UTF-8, so this also covers input beyond ASCII.
    ASSERT_TRUE(ui.type("##Field", "héllo", true));
    EXPECT_EQ(submissions, 1);
    EXPECT_EQ(submitted, "héllo");
}

TEST(UiHarnessTest, ClicksInsideAChildWindow) {
    UiHarness ui;
    int opened = 0;
    ui.drive([&](float) {
        ImGui::Begin("Probe");
        ImGui::BeginChild("Card##0", ImVec2(200, 100), ImGuiChildFlags_Borders);
        ImGui::Text("A card");
        // IsWindowHovered speaks of the current window, so this must stand between BeginChild and
        // EndChild to count clicks on the card alone.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsWindowHovered()) {
            ++opened;
        }
        ImGui::EndChild();
        ImGui::End();
    });
    ui.frame();
    ASSERT_TRUE(ui.clickWindow("Card##0"));
    EXPECT_EQ(opened, 1);
}
