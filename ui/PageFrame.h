// What every page window has in common: its place below the header bar, its
// flags, the "<- Back" button and the strip that stands in for the content
// while a request is in flight or after it failed. A PageFrame lives for one
// page's render call; main thread, inside a frame.
#pragma once

#include "ui/LayoutRecord.h"
#include "ui/PageFetch.h"
#include "ui/Theme.h"

#include <imgui.h>

#include <cstdint>
#include <string>

class Router;

// Where the page area starts in this frame: right below the header bar, whose
// height follows the font and the content scale. Inside a frame; main thread.
float pageTop();
// The factor the display's content scale puts on every size given at a scale
// of 1. Inside a frame; main thread.
inline float contentScale() { return ImGui::GetStyle().FontScaleDpi; }
// A click on the page never lifts it over the header's dialog, menu or panel.
// The frame starts cleared to the page's colour, so the page window draws no
// background of its own: with software GL every pixel filled costs, and a
// window-sized fill is the largest single item of a frame.
constexpr ImGuiWindowFlags pageWindowFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground;
// Failure texts, in the palette's error colour.
inline ImVec4 errorColour() { return Theme::active().colours().error; }
// The banner over a kept answer shown while the service cannot be reached:
// the palette's notice colour (the one changes are marked with), readable on
// every palette.
inline ImVec4 offlineColour() { return Theme::active().colours().changed; }

class PageFrame {
public:
    // Places the window `name` in the page area of the router's window size
    // (1280 by 800 without a router) and begins it. The page's layout record,
    // when given, lists the controls noted in this frame.
    PageFrame(const char* name, Router* router, LayoutRecord* layout = nullptr);
    // Ends the window, also when beginning reported it hidden.
    ~PageFrame();

    PageFrame(const PageFrame&) = delete;
    PageFrame& operator=(const PageFrame&) = delete;

    // False when the window is hidden: draw nothing into it.
    bool visible() const { return shown; }
    // Notes the last item in the page's layout record under `name`.
    void note(const char* name, int index = -1) const {
        if (layout != nullptr) {
            layout->note(name, index);
        }
    }

    // "<- Back", which pops the router; the router keeps the page alive until
    // its render returns. With `keys`, the Back keys do the same: Escape,
    // Alt+Left, Backspace outside a text field, the mouse's back button.
    // Returns whether the page went back.
    bool backButton(bool keys = true);
    // Whether a Back key was pressed this frame (no text field or popup
    // takes the key).
    static bool backKeyPressed();

    // The loading text, or "Error: ..." with "Retry" (a click asks `fetch`
    // for a new request); when the content is a kept answer shown offline,
    // the offline banner goes along the bottom of the page area once the
    // page is drawn. Returns false when neither applies and the page draws
    // its content.
    template <typename Data>
    bool statusStrip(const FetchStatus& status, const char* loadingText, PageFetch<Data>& fetch) {
        bool retry = false;
        const bool drawn = drawStatus(status, loadingText, &retry);
        if (retry) {
            fetch.refetch();
        }
        return drawn;
    }

    // Gives the keyboard focus to the item `id` (0: none) of the current
    // window; the focus ring stays as visible as it was. For a page that
    // puts the focus back where the person left it.
    static void moveFocus(ImGuiID id);

    // Failure text wrapped to the window's width, in the error colour.
    static void errorText(const std::string& message);
    // `label` and a timestamp in the reader's local time, the raw value in
    // the tooltip; the raw value alone when it cannot be read.
    static void dateText(const char* label, const std::string& raw, bool disabled = false);

private:
    bool drawStatus(const FetchStatus& status, const char* loadingText, bool* retry);

    // "Offline — showing the catalogue as of <local time>" over the kept
    // answer of a service that cannot be reached: a strip of its own along
    // the bottom of the page area, over the page, so that nothing on the
    // page moves when it comes or goes. Drawn once the page window ended.
    void drawOfflineStrip() const;

    Router* router;
    LayoutRecord* layout;
    bool shown = false;
    int width = 1280;
    int height = 800;
    std::int64_t offlineAsOf = 0;  // the banner's time; 0 without one
};
