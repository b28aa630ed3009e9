#include "ui/ProfilePage.h"

#include "auth/AuthState.h"
#include "cache/ImageCache.h"
#include "text/TextDraw.h"
#include "ui/Avatar.h"
#include "ui/PageFrame.h"
#include "ui/PageImage.h"
#include "ui/Router.h"
#include "ui/Theme.h"

#include <imgui.h>

#include <algorithm>
#include <exception>

namespace {

// At a content scale of 1.
constexpr float kBlockWidth = measure::profileBlockWidth;
constexpr float kBlockHeight = measure::profileBlockHeight;
constexpr float kProfileAvatarSize = measure::profileAvatar;

}  // namespace

ProfilePage::ProfilePage(std::shared_ptr<auth::AuthState> authState, std::shared_ptr<Router> router,
                         std::shared_ptr<cache::ImageCache> imageCache)
    : authState(std::move(authState)), router(std::move(router)), imageCache(std::move(imageCache)) {}

ProfilePage::~ProfilePage() = default;

void ProfilePage::update(float /*deltaTime*/) {
    if (!imageCache) {
        return;
    }
    try {
        imageCache->update();
    } catch (...) {
        // A failed upload shows as the placeholder; the page keeps drawing.
    }
}

std::string ProfilePage::getTitle() { return "Profile"; }

void ProfilePage::render() {
    try {
        PageFrame frame("Profile", router.get(), &layout);
        if (!frame.visible()) {
            return;
        }
        // The block is centred in the whole page area, Back or not.
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        frame.backButton();
        try {
            renderContent(avail);
        } catch (const std::exception&) {
            ImGui::TextUnformatted("Error rendering profile content");
        } catch (...) {
            ImGui::TextUnformatted("Unknown error rendering profile");
        }
    } catch (...) {
        // Drawing problems around the window must not end the frame.
    }
}

void ProfilePage::renderContent(ImVec2 avail) {
    const auth::UserProfile profile = authState ? authState->getUserProfile() : auth::UserProfile{};

    const float scale = ImGui::GetStyle().FontScaleDpi;
    const float blockWidth = kBlockWidth * scale;
    const float avatarSize = kProfileAvatarSize * scale;
    const float left = (avail.x - blockWidth) * 0.5f;
    const float top = (avail.y - kBlockHeight * scale) * 0.5f;
    if (left > 0.0f) {
        ImGui::SetCursorPosX(left);
    }
    if (top > 0.0f) {
        ImGui::SetCursorPosY(std::max(top, ImGui::GetCursorPosY()));
    }

    // The picture once it is there; until then the initials on the name's
    // colour, and a plain circle for nobody.
    const PageImage picture =
        profile.avatar.empty() ? PageImage{} : lookUpImage(imageCache.get(), profile.avatar);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(avatarSize, avatarSize));
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    if (picture.ready()) {
        addImage(drawList, picture, origin, ImVec2(origin.x + avatarSize, origin.y + avatarSize),
                 themed::imageUntinted, avatarSize * 0.5f);
    } else if (!profile.displayName.empty()) {
        drawAvatarInitials(drawList, origin, avatarSize, profile.displayName);
    } else {
        const float radius = avatarSize * 0.5f;
        drawList->AddCircleFilled(ImVec2(origin.x + radius, origin.y + radius), radius,
                                  themed::u32(Theme::active().colours().placeholder));
    }

    ImGui::Spacing();
    ImGui::Spacing();

    // Centred under the avatar; a name wider than the window starts at the
    // window's padding and wraps.
    const float leastX = ImGui::GetStyle().WindowPadding.x;
    if (!profile.displayName.empty()) {
        text::TextOptions wrapped;
        wrapped.maxLines = 0;
        wrapped.wrap = true;
        wrapped.ellipsis = false;
        wrapped.shrink = true;
        const float nameWidth = text::measureText(profile.displayName, 0.0f, 0.0f, wrapped).x;
        ImGui::SetCursorPosX(std::max((blockWidth - nameWidth) * 0.5f + left, leastX));
        text::textItem(profile.displayName, 0.0f, wrapped);
    } else {
        const char* text = "No profile data";
        const float textWidth = ImGui::CalcTextSize(text).x;
        ImGui::SetCursorPosX(std::max((blockWidth - textWidth) * 0.5f + left, leastX));
        ImGui::TextDisabled("%s", text);
    }
}
