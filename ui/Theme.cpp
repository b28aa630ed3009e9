/*
 * Turns a palette choice, the desktop's preference, a text zoom and a content scale into a
 * complete ImGui style, and draws text, buttons and badges in that look. Setters change the
 * Theme's state and count real changes; apply then writes the state into a style. install hangs
 * the theme on the current ImGui context, where the themed helpers find it through Theme::active,
 * with a default theme as fallback. textPairs lists the foreground and background colours that
 * meet on screen, built from the same apply, so that their contrast can be measured.
 */
#include "ui/Theme.h"

#include "text/TextDraw.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Takes 0xRRGGBB and scales each byte to 0..1: 0x2563EB gives 37/255, 99/255 and 235/255, about
// 0.145, 0.388 and 0.922. Alpha is separate and opaque by default.
constexpr ImVec4 rgb(unsigned hex, float alpha = 1.0f) {
    return ImVec4(static_cast<float>((hex >> 16) & 0xFFu) / 255.0f,
                  static_cast<float>((hex >> 8) & 0xFFu) / 255.0f, static_cast<float>(hex & 0xFFu) / 255.0f,
                  alpha);
}
// Alpha 0 draws nothing. textPairs also reads a card outline with alpha 0 as "no outline".
constexpr ImVec4 clear(0.0f, 0.0f, 0.0f, 0.0f);

// Each palette's surfaces step up from the page; every text colour keeps
// at least AA contrast on every surface it is drawn on (see textPairs).
const Palette darkPalette{
    rgb(0x15171C), rgb(0x1F2229), rgb(0x2A2E37),       rgb(0x353A45), rgb(0x23262E), rgb(0x3C414D),
    rgb(0x2E323B), rgb(0x2A2E37), rgb(0x000000, 0.6f), rgb(0xECEEF2), rgb(0xADB3BE), rgb(0x343A48),
    rgb(0xD8DDE6), rgb(0x2563EB), rgb(0x1D4ED8),       rgb(0x1E40AF), rgb(0xFFFFFF), rgb(0x7FAEFF),
    rgb(0x8AB8FF), rgb(0xFF7B7B), rgb(0x5FD68C),       rgb(0x7DB1FF), rgb(0xF0C75A), rgb(0xFF8A8A),
    clear,         rgb(0x8AB8FF),
};

// The values are matched to Palette's members by position alone, so a member added or moved there
// must be added or moved in all three tables.
const Palette lightPalette{
    rgb(0xF5F6F8), rgb(0xFFFFFF), rgb(0xEEF1F5),        rgb(0xE1E6ED), rgb(0xFFFFFF), rgb(0xC3CAD5),
    rgb(0xDDE1E7), rgb(0xE4E8EE), rgb(0x0B0D12, 0.45f), rgb(0x181B21), rgb(0x555C69), rgb(0xE3E8F0),
    rgb(0x2F3642), rgb(0x2563EB), rgb(0x1D4ED8),        rgb(0x1E40AF), rgb(0xFFFFFF), rgb(0x1D4ED8),
    rgb(0x1D4ED8), rgb(0xB42318), rgb(0x17753A),        rgb(0x1D4ED8), rgb(0x8A5300), rgb(0xB42318),
    clear,         rgb(0x2563EB),
};

// Black and white with yellow actions and cyan focus: 7:1 and more for text.
const Palette highContrastPalette{
    rgb(0x000000), rgb(0x000000), rgb(0x1C1C1C),        rgb(0x333333), rgb(0x000000), rgb(0xFFFFFF),
    rgb(0xBFBFBF), rgb(0x1C1C1C), rgb(0x000000, 0.75f), rgb(0xFFFFFF), rgb(0xE6E6E6), rgb(0xFFFFFF),
    rgb(0x000000), rgb(0xFFE600), rgb(0xFFF176),        rgb(0xFFFFFF), rgb(0x000000), rgb(0x00E5FF),
    rgb(0x66F0FF), rgb(0xFF9A9A), rgb(0x7CFF8A),        rgb(0x8FD8FF), rgb(0xFFE600), rgb(0xFF9A9A),
    rgb(0x707070), rgb(0xFFE600),
};

// The avatar's colours: white initials read on each of them.
const std::array<ImVec4, 8> avatarPalette{
    rgb(0x8E1B12), rgb(0x7A3306), rgb(0x0F5A2A), rgb(0x0B5563),
    rgb(0x1E3A8A), rgb(0x4C1D95), rgb(0x831843), rgb(0x344054),
};

// Must stay in ascending order: setTextZoom clamps to the first and last entries, zoomIn takes the
// first larger step and zoomOut, walking backwards, the first smaller one. 1.0 must stay in the
// list, as setTextZoom falls back to it.
constexpr float zoomSteps[] = {0.8f, 0.9f, 1.0f, 1.1f, 1.25f, 1.5f, 1.75f, 2.0f};

// Undoes the sRGB curve for one colour channel, because luminance has to be summed in linear
// light. A mid grey of 0.5 comes out near 0.214; 0 and 1 stay as they are.
float channel(float value) {
    return value <= 0.04045f ? value / 12.92f : std::pow((value + 0.055f) / 1.055f, 2.4f);
}

// Built on first use with the members' default values. Handed out as const, since everything drawn
// without an installed theme shares it.
const Theme& fallbackTheme() {
    static const Theme theme;  // immutable: never changed after construction
    return theme;
}

}  // namespace

// The weights add up to 1, so black gives 0 and white gives 1. Alpha is ignored: a translucent
// colour has to go through composite first.
float relativeLuminance(const ImVec4& colour) {
    return 0.2126f * channel(colour.x) + 0.7152f * channel(colour.y) + 0.0722f * channel(colour.z);
}

// Lays one colour over another as if the lower one were opaque; the result always is. Black at
// alpha 0.45 over white gives 0.55 in each channel.
ImVec4 composite(const ImVec4& over, const ImVec4& under) {
    const float a = std::clamp(over.w, 0.0f, 1.0f);
    return ImVec4(over.x * a + under.x * (1.0f - a), over.y * a + under.y * (1.0f - a),
                  over.z * a + under.z * (1.0f - a), 1.0f);
}

// Runs from 1 for equal colours to 21 for black and white, (1 + 0.05) / (0 + 0.05), whichever of
// the two is lighter. The foreground may be translucent, but the background's alpha is not looked
// at, so callers flatten it beforehand.
float contrastRatio(const ImVec4& foreground, const ImVec4& background) {
    const float lf = relativeLuminance(composite(foreground, background));
    const float lb = relativeLuminance(background);
    return (std::max(lf, lb) + 0.05f) / (std::min(lf, lb) + 0.05f);
}

// The result refers to a constant of this file, so it stays valid after the call. Dark leaves the
// switch by break, which makes the dark palette the answer for an out-of-range value too.
const Palette& Theme::palette(PaletteKind kind) {
    switch (kind) {
        case PaletteKind::Light:
            return lightPalette;
        case PaletteKind::HighContrast:
            return highContrastPalette;
        case PaletteKind::Dark:
            break;
    }
    return darkPalette;
}

const char* Theme::name(PaletteKind kind) {
    switch (kind) {
        case PaletteKind::Light:
            return "light";
        case PaletteKind::HighContrast:
            return "high-contrast";
        case PaletteKind::Dark:
            break;
    }
    return "dark";
}

// Gives the same words as the PaletteKind overload for the three fixed palettes, plus "system" for
// following the desktop.
const char* Theme::name(PaletteChoice choice) {
    switch (choice) {
        case PaletteChoice::Dark:
            return "dark";
        case PaletteChoice::Light:
            return "light";
        case PaletteChoice::HighContrast:
            return "high-contrast";
        case PaletteChoice::System:
            break;
    }
    return "system";
}

// The remainder keeps every seed inside the table, and equal seeds get equal colours: with 8
// entries, seed 13 picks index 5.
ImVec4 Theme::avatarColour(std::size_t seed) { return avatarPalette[seed % avatarPalette.size()]; }

ImVec4 Theme::avatarTextColour() { return rgb(0xFFFFFF); }

// Applies a temporary theme to a local style, so neither the ImGui context nor the installed theme
// is touched, and the pairs follow apply when its colour mapping changes. A colour newly put
// behind text needs an entry here to be covered. The fourth value, where given, is the contrast
// ratio the pair has to reach; the others take ColourPair's default.
std::vector<ColourPair> Theme::textPairs(PaletteKind kind) {
    const Palette& p = palette(kind);
    ImGuiStyle style;
    Theme theme;
    // A fixed choice rather than System, so the desktop preference cannot decide which palette is
    // listed.
    theme.setChoice(kind == PaletteKind::Dark    ? PaletteChoice::Dark
                    : kind == PaletteKind::Light ? PaletteChoice::Light
                                                 : PaletteChoice::HighContrast);
    theme.apply(style, 1.0f);
    const ImVec4 page = style.Colors[ImGuiCol_WindowBg];
    // Flattens a widget colour onto the page, since contrastRatio takes its background as opaque.
    auto over = [&](ImGuiCol col) { return composite(style.Colors[col], page); };

    std::vector<ColourPair> pairs;
    // The GUI's widgets: text on everything it draws text on.
    struct Named {
        const char* name;
        ImGuiCol col;
    };
    // Keep in step with apply: each entry is a fill that ImGui may put behind text in the normal
    // text colour.
    const Named textGrounds[] = {
        {"WindowBg", ImGuiCol_WindowBg},
        {"PopupBg", ImGuiCol_PopupBg},
        {"FrameBg", ImGuiCol_FrameBg},
        {"FrameBgHovered", ImGuiCol_FrameBgHovered},
        {"FrameBgActive", ImGuiCol_FrameBgActive},
        {"Button", ImGuiCol_Button},
        {"ButtonHovered", ImGuiCol_ButtonHovered},
        {"ButtonActive", ImGuiCol_ButtonActive},
        {"Header", ImGuiCol_Header},
        {"HeaderHovered", ImGuiCol_HeaderHovered},
        {"HeaderActive", ImGuiCol_HeaderActive},
        {"Tab", ImGuiCol_Tab},
        {"TabHovered", ImGuiCol_TabHovered},
        {"TabSelected", ImGuiCol_TabSelected},
        {"TitleBgActive", ImGuiCol_TitleBgActive},
        {"TableHeaderBg", ImGuiCol_TableHeaderBg},
        {"PlotHistogram", ImGuiCol_PlotHistogram},
    };
    for (const Named& ground : textGrounds) {
        pairs.push_back(
            {std::string("Text on ") + ground.name, style.Colors[ImGuiCol_Text], over(ground.col)});
    }
    const Named secondaryGrounds[] = {
        {"WindowBg", ImGuiCol_WindowBg},
        {"PopupBg", ImGuiCol_PopupBg},
        {"FrameBg", ImGuiCol_FrameBg},
        {"HeaderHovered", ImGuiCol_HeaderHovered},
    };
    for (const Named& ground : secondaryGrounds) {
        pairs.push_back({std::string("TextDisabled on ") + ground.name, style.Colors[ImGuiCol_TextDisabled],
                         over(ground.col)});
    }
    pairs.push_back({"NavCursor on WindowBg", style.Colors[ImGuiCol_NavCursor], page, 3.0f});

    // Ours: cards, badges, the accent button, meanings, the focus ring.
    const std::pair<const char*, ImVec4> surfaces[] = {
        {"page", p.page}, {"surface", p.surface}, {"surfaceHover", p.surfaceHover}, {"raised", p.raised}};
    // The page's own surfaces come straight from the palette, not from the style. The focus ring
    // is a shape and not text, so 3:1 is enough for it.
    for (const auto& [groundName, ground] : surfaces) {
        const std::string on = std::string(" on ") + groundName;
        pairs.push_back({"text" + on, p.text, ground});
        pairs.push_back({"textSecondary" + on, p.textSecondary, ground});
        pairs.push_back({"focusRing" + on, p.focusRing, ground, 3.0f});
    }
    for (const auto& [groundName, ground] :
         {std::pair<const char*, ImVec4>{"page", p.page}, {"raised", p.raised}}) {
        const std::string on = std::string(" on ") + groundName;
        pairs.push_back({"error" + on, p.error, ground});
        pairs.push_back({"link" + on, p.link, ground});
        pairs.push_back({"added" + on, p.added, ground});
        pairs.push_back({"changed" + on, p.changed, ground});
        pairs.push_back({"fixed" + on, p.fixed, ground});
        pairs.push_back({"removed" + on, p.removed, ground});
    }
    // Boundaries and states, 3:1: the selected tab's bar against the tab
    // beside it and its own fill; a card's outline against the page, and the
    // focus ring against the outline it replaces.
    pairs.push_back({"selected on Tab", p.selected, over(ImGuiCol_Tab), 3.0f});
    pairs.push_back({"selected on TabSelected", p.selected, over(ImGuiCol_TabSelected), 3.0f});
    // A fully transparent outline would blend into its background and measure 1:1, so a palette
    // without outlines gets none of these pairs.
    if (p.cardOutline.w > 0.0f) {
        pairs.push_back({"cardOutline on page", p.cardOutline, p.page, 3.0f});
        pairs.push_back({"cardOutline on surface", p.cardOutline, p.surface, 3.0f});
        // The outline is flattened onto the card first, because the ring is compared with what is
        // seen there.
        pairs.push_back({"focusRing on cardOutline", p.focusRing, composite(p.cardOutline, p.surface), 3.0f});
    }
    pairs.push_back({"textSecondary on surfaceActive", p.textSecondary, p.surfaceActive});
    pairs.push_back({"badgeText on badge", p.badgeText, p.badge});
    pairs.push_back({"accentText on accent", p.accentText, p.accent});
    pairs.push_back({"accentText on accentHover", p.accentText, p.accentHover});
    pairs.push_back({"accentText on accentActive", p.accentText, p.accentActive});
    // The index goes into the label so that a pair with low contrast can be traced to its table
    // entry.
    for (std::size_t i = 0; i < avatarPalette.size(); ++i) {
        pairs.push_back(
            {"initials on avatar colour " + std::to_string(i), avatarTextColour(), avatarPalette[i]});
    }
    return pairs;
}

namespace {

// The theme rides on a context hook of its own (the IO's user data belongs
// to the text system): found by its owner id, it dies with the context.
const ImGuiID themeHookOwner = ImHashStr("Orbalune.Theme");

// Does nothing, but ImGui asserts that a hook has a callback. The hook exists only to carry
// UserData.
void noHook(ImGuiContext*, ImGuiContextHook*) {}

// Finds this theme's hook in the current context, or null without a context or a hook.
// RemoveContextHook only marks a hook and ImGui erases it at a later new frame, so marked ones are
// skipped. The pointer leads into the context's vector: don't keep it across AddContextHook, which
// may move the elements.
ImGuiContextHook* themeHook() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return nullptr;
    }
    for (ImGuiContextHook& hook : context->Hooks) {
        if (hook.Owner == themeHookOwner && hook.Type != ImGuiContextHookType_PendingRemoval_) {
            return &hook;
        }
    }
    return nullptr;
}

}  // namespace

// Always gives a usable theme, so drawing code needs no null check. The reference follows the
// current ImGui context and should be fetched again after a context switch.
const Theme& Theme::active() {
    if (const ImGuiContextHook* hook = themeHook(); hook != nullptr && hook->UserData != nullptr) {
        return *static_cast<const Theme*>(hook->UserData);
    }
    return fallbackTheme();
}

// Unlike active, gives null instead of the fallback, because the caller gets a theme it may
// change.
Theme* Theme::installed() {
    const ImGuiContextHook* hook = themeHook();
    return hook != nullptr ? static_cast<Theme*>(hook->UserData) : nullptr;
}

// The context stores a bare pointer and does not own the theme, so the theme must stay alive, at
// the same address, for as long as it is installed. A second install reuses the hook already
// there, which keeps it to one live hook per context.
void Theme::install() {
    if (ImGui::GetCurrentContext() == nullptr) {
        return;
    }
    if (ImGuiContextHook* hook = themeHook()) {
        hook->UserData = this;
        return;
    }
    ImGuiContextHook hook;
    // With a callback that does nothing, the moment it is called has no effect; the type just must
    // not be the pending-removal mark.
    hook.Type = ImGuiContextHookType_NewFramePre;
    hook.Owner = themeHookOwner;
    hook.Callback = &noHook;
    hook.UserData = this;
    // ImGui copies the hook into its own list, so a local variable is enough.
    ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
}

// The hook is marked at once and themeHook skips marked ones, so active returns the fallback
// straight after this call, not from the next frame.
void Theme::uninstall() {
    if (ImGuiContextHook* hook = themeHook()) {
        ImGui::RemoveContextHook(ImGui::GetCurrentContext(), hook->HookId);
    }
}

// Without a heading font, headings use the regular one. A null regular font is allowed as well:
// font then falls back to ImGui's current font. Every call counts as a change, even with the same
// fonts.
void Theme::setFonts(ImFont* regular, ImFont* heading) {
    regularFont = regular;
    headingFont = heading != nullptr ? heading : regular;
    ++changes;
}

void Theme::setChoice(PaletteChoice choice) {
    if (choice != paletteChoice) {
        paletteChoice = choice;
        ++changes;
    }
}

// The preference is remembered even under a fixed choice, ready for a later switch to System, but
// counts as a change only when it decides the palette now.
void Theme::setDesktopPreference(PaletteKind kind) {
    if (kind != desktop) {
        desktop = kind;
        if (paletteChoice == PaletteChoice::System) {
            ++changes;
        }
    }
}

// Resolves the choice to a palette that can be drawn: a fixed choice wins, and System takes the
// desktop's last reported kind.
PaletteKind Theme::kind() const {
    switch (paletteChoice) {
        case PaletteChoice::Dark:
            return PaletteKind::Dark;
        case PaletteChoice::Light:
            return PaletteKind::Light;
        case PaletteChoice::HighContrast:
            return PaletteKind::HighContrast;
        case PaletteChoice::System:
            break;
    }
    return desktop;
}

void Theme::setTextZoom(float value) {
    // The nearest step, so a hand-edited or stale value lands on the scale.
    float nearest = 1.0f;
    // NaN and infinity skip the search and give 1.0.
    if (std::isfinite(value)) {
        // Needed for huge values: for 1e30 the distance to every step rounds to the same float, so
        // without the clamp 1.0 would win instead of 2.0.
        value = std::clamp(value, std::begin(zoomSteps)[0], std::end(zoomSteps)[-1]);
        for (float step : zoomSteps) {
            // For 1.2 the best step moves from 1.0 to 1.1 and then to 1.25, which is 0.05 away.
            // The strict comparison keeps the step found earlier on a tie, so 1.375 gives 1.25.
            if (std::fabs(step - value) < std::fabs(nearest - value)) {
                nearest = step;
            }
        }
    }
    // Exact comparison works because the values are copied from the same constants, never
    // computed.
    if (nearest != zoom) {
        zoom = nearest;
        ++changes;
    }
}

// Goes from 1.1 to 1.25, for example, and does nothing at 2.0, the last step. The small margin
// keeps a rounding difference from making the current step look like a larger one.
void Theme::zoomIn() {
    for (float step : zoomSteps) {
        if (step > zoom + 0.001f) {
            setTextZoom(step);
            return;
        }
    }
}

void Theme::zoomOut() {
    for (auto it = std::rbegin(zoomSteps); it != std::rend(zoomSteps); ++it) {
        if (*it < zoom - 0.001f) {
            setTextZoom(*it);
            return;
        }
    }
}

// Global routing lets the keys work whichever window has the focus. ImGui matches modifiers
// exactly, so Ctrl+Shift+= needs its own entry for keyboards where plus is a shifted key. The
// result tells whether the zoom moved, not whether a key was pressed: Ctrl+= at 2.0 gives false.
bool Theme::handleZoomKeys() {
    const float before = zoom;
    const ImGuiInputFlags flags = ImGuiInputFlags_RouteGlobal;
    if (ImGui::Shortcut(ImGuiMod_Ctrl | ImGuiKey_Equal, flags) ||
        ImGui::Shortcut(ImGuiMod_Ctrl | ImGuiMod_Shift | ImGuiKey_Equal, flags) ||
        ImGui::Shortcut(ImGuiMod_Ctrl | ImGuiKey_KeypadAdd, flags)) {
        zoomIn();
    }
    if (ImGui::Shortcut(ImGuiMod_Ctrl | ImGuiKey_Minus, flags) ||
        ImGui::Shortcut(ImGuiMod_Ctrl | ImGuiKey_KeypadSubtract, flags)) {
        zoomOut();
    }
    if (ImGui::Shortcut(ImGuiMod_Ctrl | ImGuiKey_0, flags) ||
        ImGui::Shortcut(ImGuiMod_Ctrl | ImGuiKey_Keypad0, flags)) {
        resetZoom();
    }
    return zoom != before;
}

// Writes the whole style, so anything set on it elsewhere is lost and has to be set again
// afterwards. The theme itself stays unchanged.
void Theme::apply(ImGuiStyle& style, float contentScale) const {
    const Palette& p = colours();
    // Starting from defaults keeps the scaling from piling up: applying 1.5 twice to the same
    // style would otherwise scale its sizes by 2.25.
    style = ImGuiStyle();
    // Sizes at a scale of 1, scaled below. Pages fill the window, so only
    // dialogs (which push their own) have round corners and borders.
    style.WindowRounding = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.ChildRounding = radius::card;
    style.FrameRounding = radius::control;
    style.PopupRounding = radius::control;
    style.ScrollbarRounding = radius::card;
    style.GrabRounding = radius::control;
    style.TabRounding = radius::control;
    style.PopupBorderSize = measure::border;
    style.FrameBorderSize = measure::border;
    style.WindowTitleAlign = ImVec2(0.0f, 0.5f);
    style.DisabledAlpha = 0.5f;
    // Has to come after the sizes above; one set below this line would stay unscaled.
    style.ScaleAllSizes(contentScale);
    style.FontScaleDpi = contentScale;
    style.FontScaleMain = zoom;
    // ImGui multiplies this base by the two scales above: body text of 16 at zoom 1.25 and content
    // scale 1.5 is drawn at 30. The base must therefore stay unscaled.
    style.FontSizeBase = text(TextRole::Body).size;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = p.text;
    c[ImGuiCol_TextDisabled] = p.textSecondary;
    c[ImGuiCol_WindowBg] = p.page;
    c[ImGuiCol_ChildBg] = clear;
    c[ImGuiCol_PopupBg] = p.raised;
    c[ImGuiCol_Border] = p.border;
    c[ImGuiCol_BorderShadow] = clear;
    c[ImGuiCol_FrameBg] = p.surface;
    c[ImGuiCol_FrameBgHovered] = p.surfaceHover;
    c[ImGuiCol_FrameBgActive] = p.surfaceActive;
    c[ImGuiCol_TitleBg] = p.raised;
    c[ImGuiCol_TitleBgActive] = p.raised;
    c[ImGuiCol_TitleBgCollapsed] = p.raised;
    c[ImGuiCol_MenuBarBg] = p.page;
    c[ImGuiCol_ScrollbarBg] = clear;
    c[ImGuiCol_ScrollbarGrab] = p.border;
    c[ImGuiCol_ScrollbarGrabHovered] = p.textSecondary;
    c[ImGuiCol_ScrollbarGrabActive] = p.text;
    c[ImGuiCol_CheckMark] = p.focusRing;
    c[ImGuiCol_SliderGrab] = p.accent;
    c[ImGuiCol_SliderGrabActive] = p.accentActive;
    c[ImGuiCol_Button] = p.surfaceHover;
    c[ImGuiCol_ButtonHovered] = p.surfaceActive;
    c[ImGuiCol_ButtonActive] = p.surfaceActive;
    // ImGui fills a selected row with Header and a merely hovered one with HeaderHovered, so the
    // selection gets the stronger surface.
    c[ImGuiCol_Header] = p.surfaceActive;
    c[ImGuiCol_HeaderHovered] = p.surfaceHover;
    c[ImGuiCol_HeaderActive] = p.surfaceActive;
    c[ImGuiCol_Separator] = p.separator;
    c[ImGuiCol_SeparatorHovered] = p.border;
    c[ImGuiCol_SeparatorActive] = p.focusRing;
    c[ImGuiCol_ResizeGrip] = clear;
    c[ImGuiCol_ResizeGripHovered] = p.border;
    c[ImGuiCol_ResizeGripActive] = p.focusRing;
    c[ImGuiCol_InputTextCursor] = p.text;
    // The same as the page, so an unselected tab shows no fill of its own until it is hovered.
    c[ImGuiCol_Tab] = p.page;
    c[ImGuiCol_TabHovered] = p.surfaceHover;
    c[ImGuiCol_TabSelected] = p.surfaceActive;
    c[ImGuiCol_TabSelectedOverline] = p.focusRing;
    c[ImGuiCol_TabDimmed] = p.page;
    c[ImGuiCol_TabDimmedSelected] = p.surfaceActive;
    c[ImGuiCol_TabDimmedSelectedOverline] = p.border;
#ifdef IMGUI_HAS_DOCK
    // These two colour indices exist only in ImGui builds with docking.
    c[ImGuiCol_DockingPreview] = p.focusRing;
    c[ImGuiCol_DockingEmptyBg] = p.page;
#endif
    c[ImGuiCol_PlotLines] = p.textSecondary;
    c[ImGuiCol_PlotLinesHovered] = p.text;
    // ImGui fills progress bars with this colour and writes their label over it, so it has to be a
    // surface that normal text reads on; textPairs lists it.
    c[ImGuiCol_PlotHistogram] = p.surfaceActive;
    c[ImGuiCol_PlotHistogramHovered] = p.surfaceActive;
    c[ImGuiCol_TableHeaderBg] = p.surface;
    c[ImGuiCol_TableBorderStrong] = p.border;
    c[ImGuiCol_TableBorderLight] = p.separator;
    c[ImGuiCol_TableRowBg] = clear;
    c[ImGuiCol_TableRowBgAlt] = p.surface;
    c[ImGuiCol_TextLink] = p.link;
    // Translucent, so the selection tints the field instead of hiding it.
    c[ImGuiCol_TextSelectedBg] = ImVec4(p.focusRing.x, p.focusRing.y, p.focusRing.z, 0.35f);
    c[ImGuiCol_TreeLines] = p.separator;
    c[ImGuiCol_DragDropTarget] = p.focusRing;
    c[ImGuiCol_NavCursor] = p.focusRing;
    c[ImGuiCol_NavWindowingHighlight] = p.focusRing;
    c[ImGuiCol_NavWindowingDimBg] = p.scrim;
    c[ImGuiCol_ModalWindowDimBg] = p.scrim;
}

// Gives size, heading font or not, and colour for a role. Sizes are for a scale of 1, before zoom:
// ImGui scales them when the font is pushed, and lineHeight does it by hand.
TextStyle Theme::text(TextRole role) const {
    const Palette& p = colours();
    switch (role) {
        case TextRole::PageTitle:
            return {28.0f, true, p.text};
        case TextRole::SectionHeading:
            return {19.0f, true, p.text};
        case TextRole::CardTitle:
            return {17.0f, true, p.text};
        case TextRole::Secondary:
            return {14.0f, false, p.textSecondary};
        case TextRole::Badge:
            return {12.0f, true, p.badgeText};
        case TextRole::Body:
            break;
    }
    return {16.0f, false, p.text};
}

// Falls back to ImGui's current font, which needs a current context, when setFonts has not
// supplied one.
ImFont* Theme::font(bool heading) const {
    ImFont* chosen = heading ? headingFont : regularFont;
    return chosen != nullptr ? chosen : ImGui::GetFont();
}

namespace themed {

// Pushes a font, a text colour and a shaping weight, so each call needs exactly one popText. The
// size goes in unscaled, because PushFont applies zoom and content scale; scaling it here would
// count them twice.
void pushText(TextRole role) {
    const Theme& theme = Theme::active();
    const TextStyle style = theme.text(role);
    ImGui::PushFont(theme.font(style.heading), style.size);
    ImGui::PushStyleColor(ImGuiCol_Text, style.colour);
    // Shaped text in the role takes the same weight.
    text::pushWeight(style.heading ? text::FontWeight::Bold : text::FontWeight::Regular);
}

void popText() {
    text::popWeight();
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void text(TextRole role, const char* value, bool wrap) {
    pushText(role);
    if (wrap) {
        // A wrap position of 0 means the right edge of the window's content area.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(value);
        ImGui::PopTextWrapPos();
    } else {
        ImGui::TextUnformatted(value);
    }
    popText();
}

// Works out the height from the style without pushing the font, so layout can reserve room before
// drawing. A section heading of 19 at zoom 1.1 and content scale 1 gives 20.9, rounded to 21.
float lineHeight(TextRole role) {
    const ImGuiStyle& style = ImGui::GetStyle();
    return std::round(Theme::active().text(role).size * style.FontScaleMain * style.FontScaleDpi);
}

bool accentButton(const char* label, ImVec2 size) {
    const Palette& p = Theme::active().colours();
    ImGui::PushStyleColor(ImGuiCol_Button, p.accent);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, p.accentHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, p.accentActive);
    ImGui::PushStyleColor(ImGuiCol_Text, p.accentText);
    // The theme gives controls a border, so it takes the accent colour too; otherwise the ordinary
    // border colour would outline the button.
    ImGui::PushStyleColor(ImGuiCol_Border, p.accent);
    const bool pressed = ImGui::Button(label, size);
    // Must equal the number of pushes above, or ImGui's colour stack is left unbalanced.
    ImGui::PopStyleColor(5);
    return pressed;
}

// Paints through the draw list, which ImGui's layout knows nothing about: the fill goes first so
// that it lies under the text, and the Dummy then claims the same rectangle so that the next item
// is placed after it. The badge font stays pushed throughout, since both measuring and AddText use
// the current font.
void badge(const char* value) {
    const Theme& theme = Theme::active();
    const TextStyle style = theme.text(TextRole::Badge);
    ImGui::PushFont(theme.font(style.heading), style.size);
    const ImVec2 padding(px(space::sm - 2.0f), px(2.0f));
    const ImVec2 textSize = ImGui::CalcTextSize(value);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + textSize.x + 2.0f * padding.x, min.y + textSize.y + 2.0f * padding.y);
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    drawList->AddRectFilled(min, max, u32(theme.colours().badge), px(radius::control));
    drawList->AddText(ImVec2(min.x + padding.x, min.y + padding.y), u32(style.colour), value);
    ImGui::Dummy(ImVec2(max.x - min.x, max.y - min.y));
    ImGui::PopFont();
}

void sectionHeading(const char* value) {
    ImGui::Dummy(ImVec2(0.0f, px(space::sm)));
    text(TextRole::SectionHeading, value);
}

// Call it directly after the tab's item: the rectangle is that of the last item submitted. The bar
// lies inside the bottom edge, so with a bottom at 40 and a bar of 3 pixels it covers 37 to 40.
void selectedTabBar() {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(min.x, max.y - px(measure::selectedBar)), max,
                                              u32(Theme::active().colours().selected));
}

}  // namespace themed
