/*
 * Draws label and value rows through an ImGui table that the constructor begins and the destructor
 * ends, so the rows added in between land inside it.
 */
#include "ui/FieldTable.h"

#include "text/TextDraw.h"
#include "ui/PageFrame.h"

#include <imgui.h>

#include <algorithm>

FieldTable::FieldTable(const char* id)
    : pageRight(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {
    open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit);
}

FieldTable::~FieldTable() {
    if (open) {
        ImGui::EndTable();
    }
}

void FieldTable::field(const char* label, const std::string& value) {
    if (!open) {
        return;
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextDisabled("%s", label);
    ImGui::TableNextColumn();
    // Inside the table the available width would be the cell's, hence the edge measured before it
    // opened: edge 800 and cursor 300 give 500.
    text::textItem(value, std::max(1.0f, pageRight - ImGui::GetCursorScreenPos().x), {});
}

void FieldTable::dateField(const char* label, const std::string& raw) {
    if (!open) {
        return;
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextDisabled("%s", label);
    ImGui::TableNextColumn();
    PageFrame::dateText("", raw);
}
