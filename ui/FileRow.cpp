#include "ui/FileRow.h"

#include "api/GameFile.h"
#include "network/DownloadManager.h"
#include "platform/FrameWaker.h"
#include "platform/OpenFolder.h"
#include "text/TextDraw.h"
#include "ui/ByteSize.h"
#include "ui/LayoutRecord.h"
#include "ui/PageFrame.h"
#include "ui/Theme.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr float rowProgressBarWidth = measure::progressBar;
// The most of a row's width the file's type takes; a longer type is cut.
constexpr float typeShare = 0.1f;
// A visible progress bar is redrawn this often while its download runs.
constexpr std::chrono::milliseconds progressFrameInterval{100};

// `text` on one line `width` wide (<= 0: the rest of the line) in `colour`:
// cut with "..." where it does not fit, the whole text in a tooltip then.
// File names and folders come from the service and the disk at any length;
// a row never grows a line or pushes its buttons out of the window.
void cutLine(const std::string& text, float width, const ImVec4& colour) {
    if (width <= 0.0f) {
        width = ImGui::GetContentRegionAvail().x;
    }
    width = std::max(1.0f, width);
    std::string fitted;
    text::fitLine(text, 0.0f, width, fitted);
    text::TextOptions options;
    options.shrink = true;
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    text::textItem(fitted, width, options);
    ImGui::PopStyleColor();
    if (fitted != text && ImGui::BeginItemTooltip()) {
        // Broken into lines where the whole is wider than the display.
        text::TextOptions whole;
        whole.maxLines = 0;
        whole.wrap = true;
        whole.ellipsis = false;
        whole.shrink = true;
        const float widest = ImGui::GetIO().DisplaySize.x - 4.0f * ImGui::GetStyle().WindowPadding.x;
        text::textItem(text, std::max(1.0f, std::min(text::measureText(text, 0.0f, 0.0f).x + 1.0f, widest)),
                       whole);
        ImGui::EndTooltip();
    }
}

float buttonWidth(const char* label) {
    return ImGui::CalcTextSize(label).x + 2.0f * ImGui::GetStyle().FramePadding.x;
}

const char* const alreadyDownloaded = "Already downloaded:";

// What a finished download's cell holds: Download, the note and Open folder.
float doneWidth() {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    return buttonWidth("Download") + spacing + ImGui::CalcTextSize(alreadyDownloaded).x + spacing +
           buttonWidth("Open folder");
}

void downloadControls(const api::GameFile& file, network::DownloadManager* downloads, LayoutRecord* layout,
                      int index, bool accent = false) {
    network::DownloadStatus status;
    const bool known = downloads && downloads->status(file.url, &status);
    // Queued and paused transfers show their progress too; the downloads
    // panel resumes them.
    if (known &&
        (status.state == network::DownloadState::Running || status.state == network::DownloadState::Queued ||
         status.state == network::DownloadState::Paused)) {
        std::string overlay;
        float fraction = 0.0f;
        if (status.total > 0) {
            fraction =
                static_cast<float>(static_cast<double>(status.received) / static_cast<double>(status.total));
            overlay = formatByteProgress(status.received, status.total);
        } else {
            overlay = formatByteSize(status.received);
        }
        const bool stalled = network::isStalled(status, std::chrono::steady_clock::now());
        if (stalled) {
            overlay = "Stalled: " + overlay;
        }
        // The bar gives way to Cancel where the line is short.
        const float barWidth =
            std::max(1.0f, std::min(rowProgressBarWidth * ImGui::GetStyle().FontScaleDpi,
                                    ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x -
                                        buttonWidth("Cancel")));
        ImGui::ProgressBar(fraction, ImVec2(barWidth, 0.0f), overlay.c_str());
        if (status.state == network::DownloadState::Paused) {
            ImGui::SameLine();
            ImGui::TextDisabled("Paused");
        }
        // Only the bytes of a running transfer move the bar. A paused one
        // moves when the user resumes it, and that input brings its own
        // frame; a queued or stalled one when its state changes or bytes
        // come again, and the manager wakes the window then.
        if (status.state == network::DownloadState::Running && !stalled) {
            platform::requestAnimationFrame(progressFrameInterval);
        }
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) {
            downloads->cancel(file.url);
        }
        if (layout != nullptr) {
            layout->note("CancelDownload", index);
        }
        return;
    }
    if ((accent ? themed::accentButton("Download") : ImGui::Button("Download")) && downloads) {
        downloads->start(file.url, file.url, file.name.value_or(""), file.size);
    }
    if (layout != nullptr) {
        layout->note("Download", index);
    }
    if (!known) {
        return;
    }
    if (status.state == network::DownloadState::Done) {
        // On the button's line, so the row keeps its height; the note
        // gives way to Open folder where the line is short.
        ImGui::SameLine();
        // Said before the file is fetched a second time (as "name (2).ext").
        const float noteWidth =
            std::max(1.0f, ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x -
                               buttonWidth("Open folder"));
        std::string note;
        text::fitLine(alreadyDownloaded, 0.0f, noteWidth, note);
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        text::TextOptions options;
        options.shrink = true;
        text::textItem(note, noteWidth, options);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) {
            // The whole note where it was cut.
            ImGui::SetTooltip("%s%sSaved to %s", note != alreadyDownloaded ? alreadyDownloaded : "",
                              note != alreadyDownloaded ? "\n" : "", status.path.string().c_str());
        }
        ImGui::SameLine();
        if (ImGui::SmallButton("Open folder")) {
            openFolder(status.path.parent_path().string());
        }
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("Saved to %s", status.path.string().c_str());
        }
    } else if (status.state == network::DownloadState::Cancelled) {
        ImGui::TextDisabled("Cancelled");
    } else {
        ImGui::TextColored(errorColour(), "Failed: %s", status.message.c_str());
        // The file could not be created in the downloads folder: one click
        // saves it in the fallback folder instead.
        const std::filesystem::path& fallback = downloads->fallbackDirectory();
        if (status.folderRefused && !status.inFallback && !fallback.empty() &&
            fallback != downloads->directory()) {
            if (ImGui::SmallButton("Retry in fallback folder")) {
                downloads->retryInFallback(file.url);
            }
            if (layout != nullptr) {
                layout->note("RetryInFallback", index);
            }
            if (ImGui::IsItemHovered()) {
                ImGui::SetTooltip("Saves it in %s", fallback.string().c_str());
            }
        }
    }
}

}  // namespace

void fileRow(const api::GameFile& file, network::DownloadManager* downloads, LayoutRecord* layout,
             int index) {
    // The name takes what the size, the type and the button leave of the line.
    const std::string size = file.size ? "(" + formatByteSize(*file.size) + ")" : std::string();
    const std::string type = file.type ? "(" + *file.type + ")" : std::string();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float typeWidth = file.type ? std::min(text::measureText(type, 0.0f, 0.0f).x + 1.0f,
                                                 ImGui::GetContentRegionAvail().x * typeShare)
                                      : 0.0f;
    float others = style.ItemSpacing.x + buttonWidth("Download");
    if (file.size) {
        others += style.ItemSpacing.x + ImGui::CalcTextSize(size.c_str()).x;
    }
    if (file.type) {
        others += style.ItemSpacing.x + typeWidth;
    }
    cutLine(file.name ? *file.name : file.url, ImGui::GetContentRegionAvail().x - others,
            style.Colors[ImGuiCol_Text]);
    if (file.size) {
        ImGui::SameLine();
        ImGui::TextDisabled("(%s)", formatByteSize(*file.size).c_str());
    }
    if (file.type) {
        ImGui::SameLine();
        cutLine(type, typeWidth, style.Colors[ImGuiCol_TextDisabled]);
    }
    ImGui::SameLine();
    downloadControls(file, downloads, layout, index);
}

void fileTable(const std::vector<api::GameFile>& files, network::DownloadManager* downloads,
               LayoutRecord* layout) {
    const ImGuiTableFlags flags = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg |
                                  ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_PadOuterX;
    if (!ImGui::BeginTable("Files", 4, flags)) {
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float available = ImGui::GetContentRegionAvail().x;
    // The type comes from the service at any length: its column is as wide
    // as the widest type, up to a share of the table, and a longer one is
    // cut like a name.
    float typeWidth = 0.0f;
    for (const api::GameFile& file : files) {
        if (file.type) {
            typeWidth = std::max(typeWidth, text::measureText("(" + *file.type + ")", 0.0f, 0.0f).x + 1.0f);
        }
    }
    typeWidth = std::min(typeWidth, available * typeShare);
    ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Size", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("Type", ImGuiTableColumnFlags_WidthFixed, typeWidth);
    // The action's column keeps one width whether it holds "Download", a
    // transfer's progress or a finished one's note, so the rows do not move
    // under the pointer; in a narrow window the note gives way.
    const float progressWidth = std::min(rowProgressBarWidth * themed::scale(), available * 0.35f) +
                                style.ItemSpacing.x + buttonWidth("Cancel");
    const float actionWidth =
        std::min(std::max(progressWidth, doneWidth()), std::max(progressWidth, available * 0.45f));
    ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthFixed, actionWidth);
    int index = 0;
    for (const api::GameFile& file : files) {
        ImGui::PushID(file.url.c_str());
        try {
            ImGui::TableNextRow(ImGuiTableRowFlags_None, ImGui::GetFrameHeight() + themed::px(space::xs));
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            cutLine(file.name ? *file.name : file.url, 0.0f, style.Colors[ImGuiCol_Text]);
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            if (file.size) {
                ImGui::TextDisabled("(%s)", formatByteSize(*file.size).c_str());
            }
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            if (file.type) {
                cutLine("(" + *file.type + ")", 0.0f, style.Colors[ImGuiCol_TextDisabled]);
            }
            ImGui::TableNextColumn();
            downloadControls(file, downloads, layout, index, true);
        } catch (...) {
            // One bad row does not hide the others.
        }
        ++index;
        ImGui::PopID();
    }
    ImGui::EndTable();
}
