// The signed-in user's own profile: "<- Back" and, in a 300 by 400 block
// centred in the page area, a 128-pixel avatar and the display name. Reads
// the auth state every frame and sends no request. Owned by the router; main
// thread only.
#pragma once

#include "ui/IPage.h"
#include "ui/LayoutRecord.h"

#include <imgui.h>

#include <memory>
#include <string>

namespace auth {
class AuthState;
}
namespace cache {
class ImageCache;
}
class Router;

class ProfilePage : public IPage {
public:
    ProfilePage(std::shared_ptr<auth::AuthState> authState, std::shared_ptr<Router> router,
                std::shared_ptr<cache::ImageCache> imageCache);
    ~ProfilePage() override;

    // Runs the image cache's per-frame work so the avatar's texture appears.
    void update(float deltaTime) override;
    void render() override;
    std::string getTitle() override;

private:
    // `avail` is the page area below the header.
    void renderContent(ImVec2 avail);

    std::shared_ptr<auth::AuthState> authState;
    std::shared_ptr<Router> router;
    std::shared_ptr<cache::ImageCache> imageCache;

    // Where this page's controls lie, for the debug log.
    LayoutRecord layout{"ProfilePage"};
};
