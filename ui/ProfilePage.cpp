#include "ui/ProfilePage.h"

#include "auth/AuthState.h"
#include "cache/ImageCache.h"
#include "ui/PageFrame.h"
#include "ui/Router.h"

#include <imgui.h>

#include <exception>

namespace {

constexpr float kBlockWidth = 300.0f;
constexpr float kBlockHeight = 400.0f;
constexpr float kAvatarSize = 128.0f;
constexpr ImU32 kAvatarPlaceholderColour = IM_COL32(200, 200, 200, 255);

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
        PageFrame frame("Profile", router.get());
        if (!frame.visible()) {
            return;
        }
        try {
            renderContent();
        } catch (const std::exception&) {
            ImGui::TextUnformatted("Error rendering profile content");
        } catch (...) {
            ImGui::TextUnformatted("Unknown error rendering profile");
        }
    } catch (...) {
        // Drawing problems around the window must not end the frame.
    }
}

void ProfilePage::renderContent() {
    const auth::UserProfile profile = authState ? authState->getUserProfile() : auth::UserProfile{};

    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float left = (avail.x - kBlockWidth) * 0.5f;
    const float top = (avail.y - kBlockHeight) * 0.5f;
    if (left > 0.0f) {
        ImGui::SetCursorPosX(left);
    }
    if (top > 0.0f) {
        ImGui::SetCursorPosY(top);
    }

    ImTextureID texture = ImTextureID{};
    if (!profile.avatar.empty() && imageCache) {
        try {
            texture = imageCache->getTexture(profile.avatar);
        } catch (...) {
            texture = ImTextureID{};
        }
    }
    if (texture != ImTextureID{}) {
        ImGui::Image(ImTextureRef(texture), ImVec2(kAvatarSize, kAvatarSize), ImVec2(0.0f, 0.0f),
                     ImVec2(1.0f, 1.0f));
    } else {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        const float radius = kAvatarSize * 0.5f;
        ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(origin.x + radius, origin.y + radius), radius,
                                                    kAvatarPlaceholderColour);
        ImGui::Dummy(ImVec2(kAvatarSize, kAvatarSize));
    }

    ImGui::Spacing();
    ImGui::Spacing();

    if (!profile.displayName.empty()) {
        const float nameWidth = ImGui::CalcTextSize(profile.displayName.c_str()).x;
        ImGui::SetCursorPosX((kBlockWidth - nameWidth) * 0.5f + left);
        ImGui::TextUnformatted(profile.displayName.c_str());
    } else {
        const char* text = "No profile data";
        const float textWidth = ImGui::CalcTextSize(text).x;
        ImGui::SetCursorPosX((kBlockWidth - textWidth) * 0.5f + left);
        ImGui::TextDisabled("%s", text);
    }
}
