#include "ui/DownloadsPanel.h"

#include "ui/PageFrame.h"

#include "platform/FrameWaker.h"
#include "platform/OpenFolder.h"

#include <imgui.h>

#include <cstdio>

namespace {

constexpr float panelWidth = 560.0f;
constexpr float progressBarWidth = 260.0f;
constexpr double bytesPerMegabyte = 1048576.0;
// While transfers are active the open panel's rows are redrawn this often,
// and the header's count (panel closed) this often, so an idle window still
// follows them and shows when they end.
constexpr std::chrono::milliseconds openPanelFrameInterval{100};
constexpr std::chrono::milliseconds countFrameInterval{500};

bool isActive(network::DownloadState state) {
    return state == network::DownloadState::Queued || state == network::DownloadState::Running;
}

}  // namespace

DownloadsPanel::DownloadsPanel(std::shared_ptr<network::DownloadManager> downloads,
                               std::function<bool(const std::string&)> openFolder)
    : downloads(std::move(downloads)), openFolder(std::move(openFolder)) {
    if (!this->openFolder) {
        this->openFolder = [](const std::string& folder) { return ::openFolder(folder); };
    }
}

void DownloadsPanel::renderButton() {
    if (!downloads) {
        return;
    }
    const int active = downloads->runningCount();
    char label[48];
    if (active > 0) {
        platform::requestAnimationFrame(open ? openPanelFrameInterval : countFrameInterval);
        std::snprintf(label, sizeof label, "Downloads (%d)###Downloads", active);
    } else {
        std::snprintf(label, sizeof label, "Downloads###Downloads");
    }
    if (ImGui::Button(label)) {
        open = !open;
    }
}

void DownloadsPanel::renderWindow(int width, int height) {
    if (!open || !downloads) {
        return;
    }
    const float top = pageTop();
    const float panelHeight = static_cast<float>(height) - top;
    ImGui::SetNextWindowPos(ImVec2(static_cast<float>(width) - panelWidth, top));
    ImGui::SetNextWindowSize(ImVec2(panelWidth, panelHeight > 100.0f ? panelHeight : 100.0f));
    if (!ImGui::Begin("Downloads##Panel", &open,
                      ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse)) {
        ImGui::End();
        return;
    }
    ImGui::TextDisabled("Folder: %s", downloads->directory().string().c_str());
    ImGui::SameLine();
    if (ImGui::SmallButton("Clear finished")) {
        downloads->clearFinished();
    }
    ImGui::Separator();
    entries = downloads->list();
    if (entries.empty()) {
        ImGui::TextDisabled("No downloads yet.");
    }
    for (const network::DownloadEntry& entry : entries) {
        ImGui::PushID(entry.key.c_str());
        renderEntry(entry);
        ImGui::PopID();
        ImGui::Separator();
    }
    ImGui::End();
}

void DownloadsPanel::renderEntry(const network::DownloadEntry& entry) {
    using network::DownloadState;
    const network::DownloadStatus& status = entry.status;
    ImGui::TextUnformatted(status.fileName.empty() ? entry.key.c_str() : status.fileName.c_str());

    const double received = static_cast<double>(status.received) / bytesPerMegabyte;
    if (isActive(status.state) || status.state == DownloadState::Paused ||
        (status.state == DownloadState::Failed && status.resumable)) {
        char overlay[64];
        float fraction = 0.0f;
        if (status.total > 0) {
            fraction =
                static_cast<float>(static_cast<double>(status.received) / static_cast<double>(status.total));
            std::snprintf(overlay, sizeof overlay, "%.2f MB / %.2f MB", received,
                          static_cast<double>(status.total) / bytesPerMegabyte);
        } else {
            std::snprintf(overlay, sizeof overlay, "%.2f MB", received);
        }
        ImGui::ProgressBar(fraction, ImVec2(progressBarWidth, 0.0f), overlay);
    }

    switch (status.state) {
        case DownloadState::Queued:
            ImGui::TextDisabled("Queued");
            break;
        case DownloadState::Running:
            if (status.bytesPerSecond > 0.0) {
                const double speed = status.bytesPerSecond / bytesPerMegabyte;
                if (status.total > status.received) {
                    const long long left = static_cast<long long>(
                        static_cast<double>(status.total - status.received) / status.bytesPerSecond);
                    ImGui::TextDisabled("%.2f MB/s, %lld:%02lld left", speed, left / 60, left % 60);
                } else {
                    ImGui::TextDisabled("%.2f MB/s", speed);
                }
            } else {
                ImGui::TextDisabled("Starting...");
            }
            break;
        case DownloadState::Paused:
            ImGui::TextDisabled("Paused");
            break;
        case DownloadState::Done:
            ImGui::TextDisabled("Saved to %s", status.path.string().c_str());
            break;
        case DownloadState::Failed:
            ImGui::TextColored(errorColour, "Failed: %s", status.message.c_str());
            break;
        case DownloadState::Cancelled:
            ImGui::TextDisabled("Cancelled");
            break;
    }

    if (isActive(status.state)) {
        if (ImGui::SmallButton("Pause")) {
            downloads->pause(entry.key);
        }
        ImGui::SameLine();
    }
    if (status.state == DownloadState::Paused ||
        (status.state == DownloadState::Failed && status.resumable)) {
        if (ImGui::SmallButton("Resume")) {
            downloads->resume(entry.key);
        }
        ImGui::SameLine();
    }
    if (status.state == DownloadState::Failed && !status.resumable) {
        if (ImGui::SmallButton("Retry")) {
            downloads->retry(entry.key);
        }
        ImGui::SameLine();
    }
    if (isActive(status.state) || status.state == DownloadState::Paused ||
        (status.state == DownloadState::Failed && status.resumable)) {
        if (ImGui::SmallButton("Cancel")) {
            downloads->cancel(entry.key);
        }
        ImGui::SameLine();
    }
    if (status.state == DownloadState::Done) {
        if (ImGui::SmallButton("Open folder")) {
            openFolder(status.path.parent_path().string());
        }
        ImGui::SameLine();
    }
    ImGui::NewLine();
}
