/*
 * Draws one game's controls afresh each frame from what the library reports at that moment, so no
 * state of the install is kept here. A running install is looked at first, then whether the game
 * is on disk, and only an installed game gets the full row of buttons. Presses go straight to the
 * library, and the next frames show their outcome. What does last between frames is the keyboard
 * focus record in ImGui's window storage: a press writes it, and a button drawn in a later frame
 * may consume it.
 */
#include "ui/LibraryActions.h"

#include "api/Build.h"
#include "api/GameFile.h"
#include "library/LaunchTarget.h"
#include "library/Library.h"
#include "platform/OpenFolder.h"
#include "text/TextDraw.h"
#include "ui/ByteSize.h"
#include "ui/FileRow.h"
#include "ui/LayoutRecord.h"
#include "ui/PageFrame.h"
#include "ui/Theme.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string.h>

#include <algorithm>
#include <cstdio>

namespace {

// The keyboard focus goes from a button that goes away (Install, Update,
// Play, Stop, Cancel) to the one that takes its place, so a person at the
// keyboard keeps their place. Kept in the window's storage under the ID the
// caller pushed for the game: the button pressed and the frame it was in.
ImGuiID handOverKey() { return ImGui::GetID("##focusFrom"); }
// GetID hashes the current ID stack, so each game has its own record. Writer and reader must run
// at the same stack depth in the same window, or they look under different keys.
ImGuiID handOverFrameKey() { return ImGui::GetID("##focusFromFrame"); }
ImGuiID handOverRingKey() { return ImGui::GetID("##focusFromRing"); }

// Call it in the frame of the press, while the button still exists, with that button's ID. A
// second press overwrites the first, so one hand-over per game is pending at a time.
void handOverFrom(ImGuiID pressed) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    storage->SetInt(handOverKey(), static_cast<int>(pressed));
    storage->SetInt(handOverFrameKey(), ImGui::GetFrameCount());
    // Pressed from the keyboard: the ring shows where the focus went.
    storage->SetBool(handOverRingKey(), ImGui::GetCurrentContext()->NavCursorVisible);
}

// After a button that may take the focus: it does when the pressed one had
// it, and is no longer drawn (a later frame, another button). A stand-in
// (Cancel while installing) hands it on again when it goes.
void takeHandOver(bool standIn = false) {
    // Reads the last submitted item's ID, so it must follow its button directly, before another
    // item is drawn.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID from = static_cast<ImGuiID>(storage->GetInt(handOverKey(), 0));
    const ImGuiID here = ImGui::GetItemID();
    // Zero means nothing is pending. The same ID means the pressed button is still drawn and keeps
    // its focus. The frame test keeps other buttons drawn in the frame of the press from taking
    // it: pressed in frame 100, it can be taken from frame 101 on.
    if (from == 0 || from == here || storage->GetInt(handOverFrameKey(), 0) >= ImGui::GetFrameCount()) {
        return;
    }
    // Cleared before the focus is checked, so the record is used up even when the person has moved
    // elsewhere, and no later button pulls the focus back.
    storage->SetInt(handOverKey(), 0);
    // Unless the person has gone elsewhere since: the focus is still on the
    // pressed button, or on nothing now that it is gone.
    const ImGuiID focus = ImGui::GetFocusID();
    if (focus == from || focus == 0) {
        const bool ring = storage->GetBool(handOverRingKey(), false);
        ImGui::SetFocusID(here, ImGui::GetCurrentWindow());
        // A mouse press stored false, so the focus then moves without a ring appearing.
        ImGui::SetNavCursorVisible(ring);
        // Install pressed in frame 100 hands over to Cancel in 101, which records itself as the
        // new source. While Cancel is drawn the IDs match and nothing happens; once it is gone,
        // Play or Install takes over.
        if (standIn) {
            storage->SetInt(handOverKey(), static_cast<int>(here));
            storage->SetInt(handOverFrameKey(), ImGui::GetFrameCount());
        }
    }
}

bool isAsset(const LibraryGame& game, const api::GameFile& file) {
    // Either mark is enough: a single file can be an asset in a game that is not listed as one.
    return game.asset || (file.type && *file.type == "asset");
}

// Needs a non-null `game.latest`: it is read even when the file has its own build ID, because the
// argument of value_or is evaluated regardless. Callers check it first.
library::KnownBuild knownBuild(const LibraryGame& game, const api::GameFile& file) {
    library::KnownBuild latest;
    latest.buildId = file.buildId.value_or(game.latest->buildId);
    latest.version = game.latest->version;
    latest.url = file.url;
    latest.fileName = file.name.value_or("");
    // An unknown size becomes -1 here, while requestFor passes the optional on as it is.
    latest.size = file.size.value_or(-1);
    return latest;
}

library::InstallRequest requestFor(const LibraryGame& game, const api::GameFile& file) {
    library::InstallRequest request;
    request.owner = game.owner;
    request.game = game.game;
    // The same fallback as in knownBuild and in the Update check, so all three mean the same build
    // for a given file.
    request.buildId = file.buildId.value_or(game.latest->buildId);
    request.name = game.name;
    request.version = game.latest->version;
    request.thumbnail = game.thumbnail;
    request.asset = isAsset(game, file);
    request.url = file.url;
    request.fileName = file.name.value_or("");
    request.size = file.size;
    return request;
}

// Draws nothing after a run that did not fail. Otherwise an ordinary exit shows its status code,
// and an end by signal shows the signal's name, such as "Segmentation fault" for signal 11 on
// Linux.
void exitText(const library::GameExit& exit, const std::string& log) {
    if (exit.failed()) {
        char text[96];
        if (exit.exited) {
            std::snprintf(text, sizeof text, "The game ended with status %d", exit.code);
        } else {
            std::snprintf(text, sizeof text, "The game crashed (%s)", strsignal(exit.signal));
        }
        PageFrame::errorText(text);
        // The log lies in the install folder; only folders are opened.
        if (ImGui::Button("Open log")) {
            openFolder(log);
        }
        ImGui::SameLine();
        ImGui::TextDisabled("%s", library::gameLogName);
    }
}

}  // namespace

std::string playTimeText(double seconds) {
    // Fractions are dropped and nothing is rounded up: 59.9 gives "59 s", 119 gives "1 min", 3600
    // gives "1 h 0 min" and 4800 gives "1 h 20 min".
    const long long total = static_cast<long long>(seconds);
    char text[48];
    if (total < 60) {
        std::snprintf(text, sizeof text, "%lld s", total);
    } else if (total < 3600) {
        std::snprintf(text, sizeof text, "%lld min", total / 60);
    } else {
        std::snprintf(text, sizeof text, "%lld h %lld min", total / 3600, (total % 3600) / 60);
    }
    return text;
}

void libraryActions(library::Library& library, const LibraryGame& game, LayoutRecord* layout, int index) {
    auto note = [&](const char* name) {
        if (layout != nullptr) {
            layout->note(name, index);
        }
    };
    const library::LibraryItem* item = library.find(game.owner, game.game);
    const library::GameActivity* activity = library.activity(game.owner, game.game);
    // Null both when the file list is unknown and when no file in it suits; the branches below
    // look at `game.files` to tell the two apart.
    const api::GameFile* file =
        game.files != nullptr ? library::installableFile(*game.files, game.latest, game.asset) : nullptr;
    // Other phases count as not busy, since an activity may also exist just to carry the last exit
    // or a message.
    const bool busy = activity != nullptr && (activity->phase == library::InstallPhase::Downloading ||
                                              activity->phase == library::InstallPhase::Unpacking);
    // Comes before the installed case, so a game being updated shows Cancel and not Play or
    // Uninstall, even though its item is still there.
    if (busy) {
        // The version is the service's text, in any script.
        if (activity->phase == library::InstallPhase::Downloading) {
            text::textInline("Installing " + activity->version + ": downloading (progress in Downloads)");
        } else {
            const std::string progress = ": unpacking, " + std::to_string(activity->progress.files) +
                                         " files, " +
                                         formatByteSize(static_cast<std::int64_t>(activity->progress.bytes));
            text::textInline("Installing " + activity->version + progress);
        }
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) {
            library.cancelInstall(game.owner, game.game);
            handOverFrom(ImGui::GetItemID());
        }
        takeHandOver(true);
        note("library.Cancel");
    } else if (item == nullptr || item->missing) {
        // An item whose install is missing says so and is then offered the same Install as a game
        // the library has no item for.
        if (item != nullptr) {
            ImGui::TextDisabled("Not installed");
            ImGui::SameLine();
        }
        if (file != nullptr && game.latest != nullptr) {
            if (ImGui::Button(isAsset(game, *file) ? "Unpack" : "Install")) {
                library.install(requestFor(game, *file));
                handOverFrom(ImGui::GetItemID());
            }
            takeHandOver();
            // Said only when the file list is known. Before the service answers, nothing is
            // claimed.
            note("library.Install");
        } else if (game.files != nullptr) {
            ImGui::TextDisabled("No build for Linux");
        }
    } else {
        const bool running = library.isRunning(game.owner, game.game);
        const std::string folder = library.installFolder(*item).string();
        // The buttons share one line, whichever of them is first on it.
        bool lineStarted = false;
        // The first call only marks the line as begun; later calls join it. For an asset Uninstall
        // opens the line and Open folder joins it.
        auto nextOnLine = [&lineStarted] {
            if (lineStarted) {
                ImGui::SameLine();
            }
            lineStarted = true;
        };
        if (file != nullptr && game.latest != nullptr) {
            // Repeated in each frame that has the catalogue's answer, also while the game runs. It
            // gives the library the newest build for showings where `game.latest` is null.
            library.noteLatest(game.owner, game.game, knownBuild(game, *file));
        }
        if (running) {
            // On the buttons' text line, not at the top of their frames.
            nextOnLine();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("Running");
            nextOnLine();
            if (ImGui::Button("Stop")) {
                library.stop(game.owner, game.game);
                handOverFrom(ImGui::GetItemID());
            }
            takeHandOver();
            note("library.Stop");
        } else if (!item->asset) {
            nextOnLine();
            if (ImGui::Button("Play")) {
                library.play(game.owner, game.game);
                handOverFrom(ImGui::GetItemID());
            }
            takeHandOver();
            note("library.Play");
        }
        // The IDs are compared for difference, not order, so an older build in the catalogue is
        // offered as well. Update stays hidden while the game runs.
        if (!running && file != nullptr && game.latest != nullptr &&
            file->buildId.value_or(game.latest->buildId) != item->buildId) {
            nextOnLine();
            if (text::button("Update to " + game.latest->version, "##update")) {
                library.install(requestFor(game, *file));
                handOverFrom(ImGui::GetItemID());
            }
            note("library.Update");
        } else if (!running && game.latest == nullptr && library.updateKnown(*item)) {
            // The library page: the newest build last seen, until the service answers.
            nextOnLine();
            if (text::button("Update to " + item->latest.version, "##update")) {
                // Without `game.latest` no request can be built here, so the library is asked by
                // owner and game alone.
                library.installLatest(game.owner, game.game);
                handOverFrom(ImGui::GetItemID());
            }
            note("library.Update");
        }
        if (!running) {
            nextOnLine();
            if (ImGui::Button("Uninstall")) {
                // Only opens the dialog; the removal waits for its own button. The name must match
                // BeginPopupModal below, and both must run under the same ID stack.
                ImGui::OpenPopup("Uninstall?");
            }
            if (item->asset) {
                // An asset has no Play: its first button.
                takeHandOver();
            }
            note("library.Uninstall");
        }
        nextOnLine();
        if (ImGui::Button("Open folder")) {
            openFolder(folder);
        }
        note("library.OpenFolder");
        const std::string size =
            ", " + formatByteSize(static_cast<std::int64_t>(item->sizeOnDisk)) + " on disk";
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        text::textInline(item->version.empty() ? "Installed: build " + item->buildId + size
                                               : "Installed: version " + item->version + size);
        ImGui::PopStyleColor();
        // A game with no recorded play time gets no "Played" text.
        if (item->playSeconds > 0) {
            ImGui::SameLine();
            ImGui::TextDisabled("Played %s (last time %s)", playTimeText(item->playSeconds).c_str(),
                                playTimeText(item->lastPlaySeconds).c_str());
        }
        // A vector of its own, so a choice made inside the loop cannot change the list being
        // walked.
        const std::vector<std::string> choices = library.programChoices(game.owner, game.game);
        if (!choices.empty()) {
            ImGui::Text("Choose the program to run:");
            for (const std::string& choice : choices) {
                if (text::selectable(choice)) {
                    library.chooseProgram(game.owner, game.game, choice);
                }
            }
        }
        if (activity != nullptr && activity->lastExit) {
            exitText(*activity->lastExit, folder);
        }
        if (ImGui::BeginPopupModal("Uninstall?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            // The dialog takes its content's size, so the shaped lines are
            // given theirs: as wide as they need, up to a reading width.
            const std::string question = "Remove " + item->name + " and everything in its folder?";
            text::TextOptions lines;
            lines.maxLines = 0;
            lines.wrap = true;
            lines.ellipsis = false;
            lines.shrink = true;
            const float widest = themed::px(measure::readingWidth);
            // The wider of the two texts, capped: with a cap of 600, texts of 250 and 400 give
            // 400, while 250 and 900 give 600 and the longer one wraps. The max with 1 below keeps
            // the width above zero.
            const float width = std::min(widest, std::max(text::measureText(question, 0.0f, 0.0f).x,
                                                          text::measureText(folder, 0.0f, 0.0f).x));
            text::textItem(question, std::max(1.0f, width), lines);
            ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
            text::textItem(folder, std::max(1.0f, width), lines);
            ImGui::PopStyleColor();
            if (ImGui::Button("Uninstall")) {
                library.uninstall(game.owner, game.game);
                ImGui::CloseCurrentPopup();
            }
            note("library.ConfirmUninstall");
            ImGui::SameLine();
            if (ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGuiKey_Escape)) {
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
    }
    // Outside the branches, so a message shows below the controls whether the game is installing,
    // absent or installed.
    if (activity != nullptr && !activity->message.empty()) {
        PageFrame::errorText(activity->message);
    }
}
