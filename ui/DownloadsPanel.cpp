/*
 * Draws the downloads button with its count of running transfers, and the panel it opens at the
 * window's right edge. The two meet in `open`: the button toggles it, and the panel clears it
 * through close(), which also gives the keyboard focus back to the window noted before opening.
 * While the panel is visible, each frame fetches the manager's list anew and draws one row per
 * entry from that entry's status. Presses go back to the manager by the entry's key. Once a
 * download is done, the library's install state takes over its row if there is one.
 */
#include "ui/DownloadsPanel.h"

#include "library/Library.h"
#include "text/TextDraw.h"
#include "ui/ByteSize.h"
#include "ui/FileRow.h"
#include "ui/PageFrame.h"
#include "ui/Theme.h"

#include "platform/FrameWaker.h"
#include "platform/OpenFolder.h"
#include "platform/Platform.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// While transfers are active the open panel's rows are redrawn this often,
// and the header's count (panel closed) this often, so an idle window still
// follows them and shows when they end.
constexpr std::chrono::milliseconds openPanelFrameInterval{100};
constexpr std::chrono::milliseconds countFrameInterval{500};

// Disabled text, wrapped to the panel's width (paths can be long).
void disabledWrapped(const char* text) {
    // The text goes out unformatted because a path may hold a percent sign. A wrap position of 0
    // wraps at the edge of the window's content.
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

const char* const stalledText = "Stalled: waiting for the server...";

// What a row's state text says, as its layout name.
const char* statusName(const network::DownloadStatus& status) {
    using network::DownloadState;
    // Running has four names, tested in the order in which renderEntry picks its text: stalled, a
    // measured speed, some bytes received, nothing yet. Change both together, or the name no
    // longer fits the text.
    switch (status.state) {
        case DownloadState::Queued:
            return "StatusQueued";
        case DownloadState::Running:
            if (network::isStalled(status, std::chrono::steady_clock::now())) {
                return "StatusStalled";
            }
            return status.bytesPerSecond > 0.0 ? "StatusSpeed"
                                               : (status.received > 0 ? "StatusReceiving" : "StatusStarting");
        case DownloadState::Paused:
            return "StatusPaused";
        case DownloadState::Done:
            return "StatusSaved";
        case DownloadState::Failed:
            return "StatusFailed";
        case DownloadState::Cancelled:
            return "StatusCancelled";
    }
    return "Status";
}

// Queued counts as active, so a waiting row offers Pause and Cancel like a running one. Paused
// does not count; the rows test for it separately.
bool isActive(network::DownloadState state) {
    return state == network::DownloadState::Queued || state == network::DownloadState::Running;
}

}  // namespace

// `downloads` may be null: the button and the panel then draw nothing. In the body the parameter
// openFolder hides the member and has been moved from, hence `this->`. When no function is given,
// the global openFolder is used.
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
    // Room enough for the longest text: with a ten-digit count it takes 34 characters and the
    // closing NUL.
    char label[48];
    if (active > 0) {
        // Only moving transfers change from frame to frame; a stalled or
        // queued one changes with its state, and the manager wakes the
        // window then.
        if (downloads->movingCount() > 0) {
            platform::requestAnimationFrame(open ? openPanelFrameInterval : countFrameInterval);
        }
        // ImGui derives the id from "###" onwards, so the button stays the same widget while the
        // count before it changes. Otherwise a count that changes between mouse down and release
        // would lose the click.
        std::snprintf(label, sizeof label, "Downloads (%d)###Downloads", active);
    } else {
        std::snprintf(label, sizeof label, "Downloads###Downloads");
    }
    // Where the keyboard was before the panel opened, to go back there when
    // it closes.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // Pressing the button can focus the button's own window, so that one is not noted. Nothing is
    // noted while the panel is open either, or the panel itself could become the place to return
    // to.
    if (!open && g.NavWindow != nullptr && g.NavWindow != ImGui::GetCurrentWindow()) {
        returnFocus = g.NavWindow->ID;
    }
    if (ImGui::Button(label)) {
        if (open) {
            close();
        } else {
            open = true;
            logDebug("DownloadsPanel: Opened");
        }
    }
}

// Shared by the button, the title bar's close button and Escape. The window noted earlier may no
// longer exist; the lookup then gives null and the focus is left as it is.
void DownloadsPanel::close() {
    open = false;
    logDebug("DownloadsPanel: Closed");
    if (ImGuiWindow* window = ImGui::FindWindowByID(returnFocus)) {
        ImGui::FocusWindow(window);
    }
}

void DownloadsPanel::renderWindow(int width, int height) {
    if (!open || !downloads) {
        return;
    }
    // At the window's right edge, as wide as the content scale asks and no
    // wider than the window.
    const float top = pageTop();
    const float panelHeight = static_cast<float>(height) - top;
    // If the scaled measure is 400, a window 1280 wide puts the panel at x 880; a window 300 wide
    // narrows it to 300 and puts it at 0.
    const float shownWidth =
        std::min(measure::downloadsPanel * ImGui::GetStyle().FontScaleDpi, static_cast<float>(width));
    ImGui::SetNextWindowPos(ImVec2(static_cast<float>(width) - shownWidth, top));
    // In a very low window the panel keeps its least height and runs past the lower edge.
    ImGui::SetNextWindowSize(ImVec2(
        shownWidth, std::max(panelHeight, measure::downloadsPanelLeast * ImGui::GetStyle().FontScaleDpi)));
    // Opaque: the cards below must not show through its rows.
    ImGui::SetNextWindowBgAlpha(1.0f);
    bool keepOpen = true;
    // A sheet over the page's right side: the raised surface with a border
    // on its open edge and the roomier padding of the dialogs.
    const float scale = ImGui::GetStyle().FontScaleDpi;
    // Begin reads these style values for the panel itself, so they are popped right after it and
    // do not carry over to what is drawn inside.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, Theme::active().colours().raised);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(space::lg * scale, space::md * scale));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, measure::border);
    const bool visible =
        ImGui::Begin("Downloads##Panel", &keepOpen,
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    // Escape closes the panel (unless a text field or a popup takes it); the
    // page drawn after it must not take the key for Back.
    const bool escape = ImGui::IsKeyPressed(ImGuiKey_Escape, false) && !ImGui::GetIO().WantTextInput &&
                        !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId);
    if (escape) {
        ImGui::SetKeyOwner(ImGuiKey_Escape, ImGui::GetID("Escape"), ImGuiInputFlags_LockThisFrame);
    }
    if (!keepOpen || escape) {
        // ImGui wants an End for each Begin, also when Begin returned false, so the early returns
        // here call it too.
        ImGui::End();
        close();
        return;
    }
    if (!visible) {
        ImGui::End();
        return;
    }
    // The names noted while the rows are drawn fall between begin() and publish(). A frame that
    // closes the panel or finds it collapsed returns before both.
    layout.begin();
    // The folder and "Clear finished" share a line when they fit; a long
    // folder wraps and the button goes below it.
    const std::string folder = "Folder: " + downloads->directory().string();
    const ImGuiStyle& style = ImGui::GetStyle();
    // SmallButton drops only the vertical padding, so the horizontal one counts on both sides. A
    // folder text of 300, a spacing of 8 and a button of 100 need 408 pixels of free width to
    // share the line.
    const float clearWidth = ImGui::CalcTextSize("Clear finished").x + 2.0f * style.FramePadding.x;
    const bool oneLine = ImGui::CalcTextSize(folder.c_str()).x + style.ItemSpacing.x + clearWidth <=
                         ImGui::GetContentRegionAvail().x;
    disabledWrapped(folder.c_str());
    if (oneLine) {
        ImGui::SameLine();
    }
    if (ImGui::SmallButton("Clear finished")) {
        downloads->clearFinished();
    }
    ImGui::Separator();
    // Fetched after the button above has been handled. The loop walks this member, so a button
    // pressed in one row does not change the list it is walking.
    entries = downloads->list();
    if (entries.empty()) {
        ImGui::TextDisabled("No downloads yet.");
    }
    int index = 0;
    for (const network::DownloadEntry& entry : entries) {
        // Rows share button labels such as "Cancel"; the key on the id stack keeps their widgets
        // apart. The index does the same for the layout names.
        ImGui::PushID(entry.key.c_str());
        renderEntry(entry, index++);
        ImGui::PopID();
        ImGui::Separator();
    }
    layout.publish();
    ImGui::End();
}

// The fallback is offered only when the folder was what failed, and when the fallback is set, not
// yet in use and different from the normal folder: a retry in the same place would meet the same
// refusal. `downloads` must not be null here; renderWindow tests it before it draws rows.
bool DownloadsPanel::offersFallback(const network::DownloadStatus& status) const {
    return status.state == network::DownloadState::Failed && status.folderRefused && !status.inFallback &&
           !downloads->fallbackDirectory().empty() &&
           downloads->fallbackDirectory() != downloads->directory();
}

// True when the library has an install state for this download: the row is then complete and
// renderEntry stops. False, also without a library, leaves the row to the download's own text and
// buttons.
bool DownloadsPanel::renderInstall(const network::DownloadEntry& entry, int index) {
    if (!library) {
        return false;
    }
    const library::InstallUse use = library->installUse(entry.key);
    using Kind = library::InstallUse::Kind;
    switch (use.kind) {
        case Kind::None:
            return false;
        case Kind::Unpacking: {
            const library::ExtractProgress& progress = use.progress;
            // The bar follows the packed bytes: 300 of 1200 gives 0.25. While the total is 0 the
            // bar stays empty instead of dividing by zero. The division runs in double because
            // float alone would round large byte counts.
            const float fraction = progress.packedTotal > 0
                                       ? static_cast<float>(static_cast<double>(progress.packedBytes) /
                                                            static_cast<double>(progress.packedTotal))
                                       : 0.0f;
            // Unlike the bar, the text counts files and `progress.bytes`: 12 files with 1,500,000
            // bytes read "12 files, 1.5 MB".
            const std::string overlay = std::to_string(progress.files) + " files, " +
                                        formatByteSize(static_cast<std::int64_t>(progress.bytes));
            const float barWidth = std::min(measure::panelProgressBar * ImGui::GetStyle().FontScaleDpi,
                                            ImGui::GetContentRegionAvail().x);
            ImGui::ProgressBar(std::clamp(fraction, 0.0f, 1.0f), ImVec2(barWidth, 0.0f), overlay.c_str());
            ImGui::TextDisabled("Unpacking...");
            layout.note("StatusUnpacking", index);
            // The press is kept and acted on after note(), so that the name is noted straight
            // after its widget. The other buttons of the rows follow the same order.
            const bool pressedCancel = ImGui::SmallButton("Cancel");
            layout.note("Cancel", index);
            if (pressedCancel) {
                // The library is addressed by the owner and game from its own answer, not by the
                // download's key.
                library->cancelInstall(use.owner, use.game);
            }
            break;
        }
        case Kind::Installed: {
            ImGui::TextDisabled("Installed");
            layout.note("StatusInstalled", index);
            const bool pressedOpenfolder = ImGui::SmallButton("Open folder");
            layout.note("Openfolder", index);
            if (pressedOpenfolder) {
                openFolder(use.folder.string());
            }
            break;
        }
        case Kind::Failed:
            ImGui::PushStyleColor(ImGuiCol_Text, errorColour());
            ImGui::TextWrapped("Failed: %s", use.message.c_str());
            ImGui::PopStyleColor();
            layout.note("StatusFailed", index);
            break;
        case Kind::Cancelled:
            ImGui::TextDisabled("Cancelled");
            layout.note("StatusCancelled", index);
            break;
        case Kind::NotInstalled:
            ImGui::TextDisabled("Not installed");
            layout.note("StatusNotInstalled", index);
            break;
    }
    // The states that break out of the switch have drawn their own text; only None hands the row
    // back.
    return true;
}

void DownloadsPanel::renderEntry(const network::DownloadEntry& entry, int index) {
    using network::DownloadState;
    const network::DownloadStatus& status = entry.status;
    // The file's name in the card-title size, its state below in the
    // secondary colour.
    themed::pushText(TextRole::CardTitle);
    // An entry without a file name shows its key instead.
    text::textUnformatted(status.fileName.empty() ? entry.key : status.fileName);
    themed::popText();
    // The order of the test matters: the library is asked only once the download is done.
    if (status.state == DownloadState::Done && renderInstall(entry, index)) {
        return;
    }

    // The bar is drawn while the transfer can still go on. 1,500,000 of 3,000,000 bytes gives 0.5
    // and "1.5 MB / 3.0 MB"; without a known total the bar stays empty and its text is the
    // received size alone.
    if (isActive(status.state) || status.state == DownloadState::Paused ||
        (status.state == DownloadState::Failed && status.resumable)) {
        std::string overlay;
        float fraction = 0.0f;
        if (status.total > 0) {
            fraction =
                static_cast<float>(static_cast<double>(status.received) / static_cast<double>(status.total));
            overlay = formatByteProgress(status.received, status.total);
        } else {
            overlay = formatByteSize(status.received);
        }
        const float barWidth = std::min(measure::panelProgressBar * ImGui::GetStyle().FontScaleDpi,
                                        ImGui::GetContentRegionAvail().x);
        ImGui::ProgressBar(fraction, ImVec2(barWidth, 0.0f), overlay.c_str());
    }

    switch (status.state) {
        case DownloadState::Queued:
            ImGui::TextDisabled("Queued");
            break;
        case DownloadState::Running:
            if (network::isStalled(status, std::chrono::steady_clock::now())) {
                // Not the last speed measured: nothing comes.
                ImGui::TextDisabled("%s", stalledText);
            } else if (status.bytesPerSecond > 0.0) {
                const std::string speed =
                    formatByteSize(static_cast<std::int64_t>(status.bytesPerSecond)) + "/s";
                // The time left needs a total above what has arrived, so an unknown total shows
                // the speed alone. 1,500,000 bytes left at 20,000 a second take 75 seconds, shown
                // as "20.0 KB/s, 1:15 left". The branch has already made sure that the speed is
                // above zero.
                if (status.total > status.received) {
                    const long long left = static_cast<long long>(
                        static_cast<double>(status.total - status.received) / status.bytesPerSecond);
                    ImGui::TextDisabled("%s, %lld:%02lld left", speed.c_str(), left / 60, left % 60);
                } else {
                    ImGui::TextDisabled("%s", speed.c_str());
                }
            } else if (status.received > 0) {
                // Bytes are in but no speed is measured yet (or again, after a resume).
                ImGui::TextDisabled("Receiving...");
            } else {
                ImGui::TextDisabled("Starting...");
            }
            break;
        case DownloadState::Paused:
            ImGui::TextDisabled("Paused");
            break;
        case DownloadState::Done:
            disabledWrapped(("Saved to " + status.path.string()).c_str());
            break;
        case DownloadState::Failed:
            ImGui::PushStyleColor(ImGuiCol_Text, errorColour());
            ImGui::TextWrapped("Failed: %s", status.message.c_str());
            ImGui::PopStyleColor();
            // Names the folder under the same condition that offers its button below, so the user
            // sees where the retry would save.
            if (offersFallback(status)) {
                disabledWrapped(("Fallback folder: " + downloads->fallbackDirectory().string()).c_str());
            }
            break;
        case DownloadState::Cancelled:
            ImGui::TextDisabled("Cancelled");
            break;
    }
    // The row's state text, named after what it says.
    layout.note(statusName(status), index);

    // From here on the state picks the buttons: Pause and Cancel while active, Resume and Cancel
    // when paused or failed but resumable, Retry for other failures, Open folder when done, none
    // when cancelled. A failed row may add the fallback retry. Each button ends with SameLine so
    // that the next one joins it.
    if (isActive(status.state)) {
        const bool pressedPause = ImGui::SmallButton("Pause");
        layout.note("Pause", index);
        if (pressedPause) {
            downloads->pause(entry.key);
        }
        ImGui::SameLine();
    }
    if (status.state == DownloadState::Paused ||
        (status.state == DownloadState::Failed && status.resumable)) {
        const bool pressedResume = ImGui::SmallButton("Resume");
        layout.note("Resume", index);
        if (pressedResume) {
            downloads->resume(entry.key);
        }
        ImGui::SameLine();
    }
    if (status.state == DownloadState::Failed && !status.resumable) {
        const bool pressedRetry = ImGui::SmallButton("Retry");
        layout.note("Retry", index);
        if (pressedRetry) {
            downloads->retry(entry.key);
        }
        ImGui::SameLine();
    }
    if (offersFallback(status)) {
        const bool pressedFallback = ImGui::SmallButton("Retry in fallback folder");
        layout.note("RetryInFallback", index);
        if (pressedFallback) {
            downloads->retryInFallback(entry.key);
        }
        ImGui::SameLine();
    }
    if (isActive(status.state) || status.state == DownloadState::Paused ||
        (status.state == DownloadState::Failed && status.resumable)) {
        const bool pressedCancel = ImGui::SmallButton("Cancel");
        layout.note("Cancel", index);
        if (pressedCancel) {
            downloads->cancel(entry.key);
        }
        ImGui::SameLine();
    }
    if (status.state == DownloadState::Done) {
        const bool pressedOpenfolder = ImGui::SmallButton("Open folder");
        layout.note("Openfolder", index);
        if (pressedOpenfolder) {
            openFolder(status.path.parent_path().string());
        }
        ImGui::SameLine();
    }
    // The last button drawn has left its line open through SameLine; this ends it, so that the
    // separator and the next row start below.
    ImGui::NewLine();
}
