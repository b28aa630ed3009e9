/*
 * Draws the top bar in one ImGui window and turns its clicks into page changes, popups and sign-in
 * steps. Each frame, render places the left-hand entries, measures what the user area needs at the
 * least, fits the title between them and gives the user area what the title leaves. Widths are
 * worked out before drawing, because the right-hand items are placed from the right edge inwards.
 * The sign-in flow is shared with the dialog, which is built on a reference to it, so the flow has
 * to be built first and destroyed last.
 */
#include "ui/Header.h"

#include "auth/AuthState.h"
#include "cache/ImageCache.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "network/WebSocketClient.h"
#include "network/WebSocketWorker.h"
#include "platform/BuildSettings.h"
#include "platform/FrameWaker.h"
#include "platform/Platform.h"
#include "platform/SecureWipe.h"
#include "text/TextDraw.h"
#include "ui/Avatar.h"
#include "ui/DownloadsPanel.h"
#include "ui/GamesListPage.h"
#include "ui/LibraryPage.h"
#include "ui/PageFrame.h"
#include "ui/PageImage.h"
#include "ui/ProfilePage.h"
#include "ui/Router.h"
#include "ui/SignInDialog.h"
#include "ui/Theme.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <exception>

namespace {

const char* const kEllipsis = "...";
// Popup names double as ImGui ids: OpenPopup and BeginPopup must be given the same string in the
// same window, or the menu never appears.
const char* const kUserMenu = "UserMenu";
const char* const kAppearanceMenu = "AppearanceMenu";

// Worked out on each call, so a changed content scale takes effect without any stored size to
// refresh.
float avatarSize() { return measure::headerAvatar * contentScale(); }
// The one row holds text, buttons and the avatar.
float rowHeight() { return std::max({ImGui::GetFontSize(), ImGui::GetFrameHeight(), avatarSize()}); }
// The y inside the bar that centres an item of this height in the row.
float centredY(float itemHeight) {
    // With a padding of 8, a row of 40 and an item of 20, the item starts at 8 + (40 - 20) / 2 =
    // 18.
    return ImGui::GetStyle().WindowPadding.y + (rowHeight() - itemHeight) * 0.5f;
}

}  // namespace

// The parameters share the members' names and are moved from, so the flow is built from
// this->authState and its neighbours, which are declared before it and already filled. The
// WebSocket worker is only passed through to the flow; the header keeps no pointer to it.
Header::Header(std::shared_ptr<auth::AuthState> authState, std::shared_ptr<cache::ImageCache> imageCache,
               std::shared_ptr<network::WebSocketClient> webSocketClient,
               network::WebSocketWorker* webSocketWorker, std::shared_ptr<Router> router,
               std::shared_ptr<network::HttpClient> httpClient,
               std::shared_ptr<network::HttpWorker> httpWorker,
               std::shared_ptr<network::DownloadManager> downloads)
    : authState(std::move(authState)),
      imageCache(std::move(imageCache)),
      webSocketClient(std::move(webSocketClient)),
      router(std::move(router)),
      httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      downloads(std::move(downloads)),
      flow(std::make_unique<auth::SignInFlow>(this->authState, this->httpClient, this->webSocketClient,
                                              webSocketWorker)),
      dialog(std::make_unique<SignInDialog>(*flow)) {
    // The plain name would mean the parameter, which is empty after the move.
    if (this->downloads) {
        downloadsPanel = std::make_unique<DownloadsPanel>(this->downloads);
    }
}

Header::~Header() {
    // The dialog wipes its buffers; the flow then abandons and joins.
    dialog.reset();
    // The dialog holds a reference to the flow, so the flow may go only once the dialog has.
    flow.reset();
}

// Padding above and below the row: a row of 40 with a padding of 8 gives 56. The menus use the
// same value as their top edge.
float Header::barHeight() { return rowHeight() + 2.0f * ImGui::GetStyle().WindowPadding.y; }

bool Header::isSignInOpen() const { return dialog->isOpen(); }

void Header::setPortalHost(std::string host) { flow->setPortalHost(std::move(host)); }

bool Header::secretBuffersWiped() const { return dialog->secretBuffersWiped(); }

void Header::setSignInAnswerHook(std::function<void()> hook) { flow->setAnswerHook(std::move(hook)); }

void Header::setLibrary(std::shared_ptr<library::Library> givenLibrary) {
    // Stored first and then passed on from the member, as the parameter is empty after the move. A
    // null library hides the button again and is handed to the panel as well.
    library = std::move(givenLibrary);
    if (downloadsPanel) {
        downloadsPanel->setLibrary(library);
    }
}

void Header::setClockForTesting(std::function<Clock::time_point()> clock) {
    flow->setClockForTesting(std::move(clock));
}

void Header::setLocalTimeZoneForTesting(std::function<std::string()> localZone) {
    flow->setLocalTimeZoneForTesting(std::move(localZone));
}

void Header::waitForSignInThreadsForTesting() { flow->waitForThreadsForTesting(); }

void Header::syncAccountTimeZone(const std::string& jwt) { flow->syncAccountTimeZone(jwt); }

// --- Drawing -----------------------------------------------------------------

void Header::render(const std::string& title, int width, int height) {
    const float barWidth = static_cast<float>(width);
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(barWidth, barHeight()));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus;
    // Begin needs its End whatever it returns and whatever throws in between, so End stands after
    // the try block rather than in it.
    const bool visible = ImGui::Begin("Header", nullptr, flags);
    try {
        if (visible) {
            // Starting from empty boxes makes an item that is not drawn this frame differ from its
            // last logged place, so its disappearance is logged too.
            layout = Layout{};
            layout.scale = contentScale();
            layout.width = barWidth;
            layout.height = barHeight();
            const float textY = centredY(ImGui::GetFontSize());
            ImGui::SetCursorPos(ImVec2(measure::headerEdge * contentScale(), textY));
            ImGui::TextUnformatted("Orbalune");
            if (downloadsPanel) {
                ImGui::SameLine();
                // SameLine goes back to the previous item's height on the row. Text and buttons
                // differ in height, so each entry sets its own y again.
                ImGui::SetCursorPosY(centredY(ImGui::GetFrameHeight()));
                downloadsPanel->renderButton();
                // Read before another item is submitted, since ImGui remembers only the latest
                // one.
                layout.downloads = lastItemBox();
            }
            if (library) {
                ImGui::SameLine();
                ImGui::SetCursorPosY(centredY(ImGui::GetFrameHeight()));
                if (ImGui::Button("Library") && router) {
                    router->push(std::make_unique<LibraryPage>(library, router, imageCache, httpWorker));
                }
                layout.library = lastItemBox();
            }
            // The menu uses the theme without a check of its own and relies on this one.
            if (Theme::installed() != nullptr) {
                ImGui::SameLine();
                ImGui::SetCursorPosY(centredY(ImGui::GetFrameHeight()));
                if (ImGui::Button("Appearance")) {
                    ImGui::OpenPopup(kAppearanceMenu);
                }
                layout.appearance = lastItemBox();
                // Called in every frame, not just on the click: the popup stays open only while
                // BeginPopup is called for it.
                renderAppearanceMenu(layout.appearance.left);
            }

            // The title is centred where it can be, else moved clear of the
            // items at either end, and cut with "..." when the room between
            // them is too small for it.
            const float spacing = ImGui::GetStyle().ItemSpacing.x;
            const float right = barWidth - measure::headerEdge * contentScale();
            // Starts after whichever left-hand entry came last, so hidden entries leave no gap.
            // The bar lies at 0,0, which lets this screen coordinate serve as a position inside
            // the window.
            const float leftEnd = ImGui::GetItemRectMax().x + spacing;
            // One reading settles the room and the user area for the whole frame, so both agree
            // even if the sign-in state changes meanwhile. It also refreshes the name and picture
            // address.
            const bool signedIn = authState && authState->copyShownProfile(shownName, shownAvatar);
            // Can be negative in a narrow window; the upper bound of the clamp below allows for
            // that.
            const float titleRoom = right - userAreaLeastWidth(signedIn) - spacing - leftEnd;
            fitText(title, titleRoom, fittedTitle);
            const float titleWidth = text::measureText(fittedTitle, 0.0f, 0.0f).x;
            // In a bar of 1000 a title of 200 would start at 400. With leftEnd at 450 and a room
            // of 400 the range is 450 to 650, so it starts at 450. The inner max keeps the upper
            // bound from falling below the lower one, which std::clamp does not permit.
            const float titleX = std::clamp((barWidth - titleWidth) * 0.5f, leftEnd,
                                            std::max(leftEnd, leftEnd + titleRoom - titleWidth));
            ImGui::SetCursorPos(ImVec2(titleX, textY));
            text::textInline(fittedTitle);
            layout.title = lastItemBox();

            // Passing the title's real end, not the end of its room, lets a short title leave more
            // space for the name.
            renderUserArea(signedIn, right, titleX + titleWidth);
            logLayoutChange();

            dialog->render(authState && authState->isAuthenticated());
            // Text zoom: Ctrl+= / Ctrl+- / Ctrl+0 wherever the focus is.
            if (Theme* theme = Theme::installed(); theme != nullptr && theme->handleZoomKeys()) {
                // The bar has already been laid out at the old zoom, so another frame is asked for
                // to show the new one.
                platform::requestAnimationFrame(std::chrono::milliseconds(0));
            }
            // A sign-in that finished (or a sign-out) after the bar was drawn
            // shows at once, not at the next input.
            if ((authState && authState->isAuthenticated()) != signedIn) {
                platform::requestAnimationFrame(std::chrono::milliseconds(0));
            }
        }
    } catch (...) {
        // A broken frame of the bar must not take the page down; the next
        // frame draws it afresh.
    }
    ImGui::End();
    // Outside the bar's Begin and End, so the panel is a window of its own and is still drawn when
    // the bar's frame failed. This is the one use of the height.
    if (downloadsPanel) {
        downloadsPanel->renderWindow(width, height);
    }
}

float Header::userAreaLeastWidth(bool signedIn) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // A button is its text plus the frame padding on both sides. The user area subtracts this
    // width to put the button's right edge at the margin, so the label must match the one drawn
    // there.
    if (!signedIn) {
        return ImGui::CalcTextSize("Login").x + 2.0f * style.FramePadding.x;
    }
    // With an avatar of 32, spacing of 8, dots of 12 and an arrow of 24, this is 32 + 8 + 12 + 8 +
    // 24 = 84. The title is kept out of that much.
    return avatarSize() + style.ItemSpacing.x + ImGui::CalcTextSize(kEllipsis).x + style.ItemSpacing.x +
           ImGui::GetFrameHeight();
}

void Header::renderUserArea(bool signedIn, float right, float titleRight) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float frameY = centredY(ImGui::GetFrameHeight());
    if (!signedIn) {
        // The menu is not drawn while signed out, so nothing else would lower the flag if the
        // session ended with it open.
        userMenuOpen = false;
        ImGui::SetCursorPos(ImVec2(right - userAreaLeastWidth(false), frameY));
        if (ImGui::Button("Login")) {
            dialog->open();
        }
        layout.login = lastItemBox();
        return;
    }

    // Avatar, name and arrow, laid out from the right edge; the name gives way
    // (cut with "...") so that the arrow always shows.
    const float avatar = avatarSize();
    // ImGui's arrow button is a square with the frame height as its side.
    const float arrow = ImGui::GetFrameHeight();
    const float spacing = style.ItemSpacing.x;
    const float left = std::max(titleRight + spacing, 0.0f);
    // With right at 990, the title ending at 700, spacing 8, avatar 32 and arrow 24, left is 708
    // and the name may take 990 - 708 - 32 - 24 - 16 = 210.
    fitText(shownName, right - left - avatar - arrow - 2.0f * spacing, fittedName);
    const float nameWidth = text::measureText(fittedName, 0.0f, 0.0f).x;
    // Uses the fitted width, so a short name pulls the avatar towards the arrow: in the same
    // example a name of 100 puts it at 818.
    const float avatarX = right - arrow - spacing - nameWidth - spacing - avatar;

    // The picture once it is there; until then, and without one, the
    // initials on the name's colour.
    const PageImage picture = shownAvatar.empty() ? PageImage{} : lookUpImage(imageCache.get(), shownAvatar);
    ImGui::SetCursorPos(ImVec2(avatarX, centredY(avatar)));
    const ImVec2 avatarMin = ImGui::GetCursorScreenPos();
    // Draw-list calls create no item. The dummy reserves the square and gives lastItemBox
    // something to read.
    ImGui::Dummy(ImVec2(avatar, avatar));
    if (picture.ready()) {
        // A corner radius of half the side turns the square picture into a circle.
        addImage(ImGui::GetWindowDrawList(), picture, avatarMin,
                 ImVec2(avatarMin.x + avatar, avatarMin.y + avatar), themed::imageUntinted, avatar * 0.5f);
    } else {
        drawAvatarInitials(ImGui::GetWindowDrawList(), avatarMin, avatar, shownName);
    }
    layout.avatar = lastItemBox();
    ImGui::SetCursorPos(ImVec2(avatarX + avatar + spacing, centredY(ImGui::GetFontSize())));
    text::textInline(fittedName);
    layout.name = lastItemBox();
    ImGui::SetCursorPos(ImVec2(right - arrow, frameY));
    if (ImGui::ArrowButton("##UserMenu", ImGuiDir_Down)) {
        ImGui::OpenPopup(kUserMenu);
    }
    layout.arrow = lastItemBox();
    renderUserMenu(ImGui::GetItemRectMax().x);
}

Header::Box Header::lastItemBox() {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    return Box{min.x, min.y, max.x, max.y};
}

void Header::logLayoutChange() {
    // The bar is drawn every frame, but a line is written only when some value differs from the
    // last one logged.
    if (layout == loggedLayout) {
        return;
    }
    loggedLayout = layout;
    auto box = [](const Box& b) {
        if (b == Box{}) {
            return std::string("none");
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.0f,%.0f-%.0f,%.0f", b.left, b.top, b.right, b.bottom);
        return std::string(text);
    };
    logDebug(
        "Header::render: Layout at scale %.2f: bar %.0fx%.0f; Downloads %s; Library %s; Appearance %s; title "
        "%s; "
        "Login "
        "%s; "
        "avatar %s; name %s; arrow %s",
        layout.scale, layout.width, layout.height, box(layout.downloads).c_str(), box(layout.library).c_str(),
        box(layout.appearance).c_str(), box(layout.title).c_str(), box(layout.login).c_str(),
        box(layout.avatar).c_str(), box(layout.name).c_str(), box(layout.arrow).c_str());
}

void Header::fitText(const std::string& text, float maxWidth, std::string& fitted) {
    text::fitLine(text, 0.0f, maxWidth, fitted);
}

void Header::renderAppearanceMenu(float menuLeft) {
    // Set again on each frame, so the open menu follows the button and the bar's height when the
    // text zoom changes.
    ImGui::SetNextWindowPos(ImVec2(menuLeft, barHeight()), ImGuiCond_Always);
    if (!ImGui::BeginPopup(kAppearanceMenu)) {
        return;
    }
    Theme* theme = Theme::installed();
    struct Choice {
        PaletteChoice palette;
        const char* label;
        const char* name;
    };
    // The label is what the user sees; the name goes to the layout log, where names may not
    // contain spaces.
    static const Choice choices[] = {
        {PaletteChoice::System, "Follow the desktop", "palette.system"},
        {PaletteChoice::Dark, "Dark", "palette.dark"},
        {PaletteChoice::Light, "Light", "palette.light"},
        {PaletteChoice::HighContrast, "High contrast", "palette.high-contrast"},
    };
    appearanceLayout.begin();
    for (const Choice& choice : choices) {
        if (ImGui::MenuItem(choice.label, nullptr, theme->choice() == choice.palette)) {
            theme->setChoice(choice.palette);
        }
        appearanceLayout.note(choice.name);
    }
    ImGui::Separator();
    char zoomLabel[48];
    // The cast drops the fraction, so half is added first: a product just under 115 shows as 115,
    // not 114.
    std::snprintf(zoomLabel, sizeof zoomLabel, "Text size: %d%%",
                  static_cast<int>(theme->textZoom() * 100.0f + 0.5f));
    ImGui::TextDisabled("%s", zoomLabel);
    // The shortcut is only text here, as ImGui menu items do not react to it; render handles the
    // keys through handleZoomKeys.
    if (ImGui::MenuItem("Larger text", "Ctrl+=")) {
        theme->zoomIn();
    }
    appearanceLayout.note("zoom.in");
    if (ImGui::MenuItem("Smaller text", "Ctrl+-")) {
        theme->zoomOut();
    }
    appearanceLayout.note("zoom.out");
    if (ImGui::MenuItem("Reset text size", "Ctrl+0")) {
        theme->resetZoom();
    }
    appearanceLayout.note("zoom.reset");
    appearanceLayout.publish();
    ImGui::EndPopup();
}

void Header::renderUserMenu(float menuRight) {
    // Below the bar, its right edge under the arrow's; a click outside it or
    // Escape closes it.
    ImGui::SetNextWindowPos(ImVec2(menuRight, barHeight()), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    // EndPopup belongs only to a BeginPopup that returned true, hence the early return.
    userMenuOpen = ImGui::BeginPopup(kUserMenu);
    if (!userMenuOpen) {
        return;
    }
    // Closing takes effect after this frame: the items are still drawn and EndPopup is still due.
    // The false ignores key repeat.
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
        ImGui::CloseCurrentPopup();
    }
    menuLayout.begin();
    // Clicks are kept and acted on later, so both items are drawn and recorded before a page
    // changes.
    const bool profile = ImGui::MenuItem("Profile");
    menuLayout.note("Profile");
    const bool logout = ImGui::MenuItem("Logout");
    menuLayout.note("Logout");
    menuLayout.publish();
    if (profile) {
        try {
            if (router && authState && imageCache) {
                router->push(std::make_unique<ProfilePage>(authState, router, imageCache));
            }
        } catch (...) {
            // The menu closes either way; the current page stays.
        }
        // ImGui closes the popup on the click itself; this makes isUserMenuOpen report it within
        // the same frame.
        userMenuOpen = false;
    }
    if (logout) {
        try {
            // The session ends first, then the realtime connection, then the pages. An exception
            // skips the steps after it but not EndPopup.
            if (authState) {
                authState->logout();
            }
            if (webSocketClient) {
                webSocketClient->disconnect();
            }
            // Everything the new page needs is checked before the clear, so the pages are not
            // thrown away with nothing to put in their place. Clearing first leaves the games list
            // as the only page, with no way back to the earlier ones.
            if (router && httpClient && httpWorker && imageCache) {
                router->clear();
                router->push(std::make_unique<GamesListPage>(httpClient, httpWorker, router, imageCache,
                                                             downloads, library));
            }
        } catch (...) {
            // Signing out goes as far as it can; the menu closes either way.
        }
        userMenuOpen = false;
    }
    ImGui::EndPopup();
}
