// The bar across the top of the window: the product name, the current page's
// title, and either "Login" or the signed-in user's avatar, name and the user
// menu ("Profile", "Logout"). One row whose height follows the font and the
// content scale. Owns the sign-in flow and the dialog that draws it (e-mail
// and password, an e-mailed code, an authenticator or recovery code, the
// portal gates, the browser sign-in over the realtime channel); the flow's
// requests run off the main thread. Owned by the application through a
// std::unique_ptr; main thread only.
#pragma once

#include "auth/SignInFlow.h"
#include "ui/LayoutRecord.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace auth {
class AuthState;
}
namespace cache {
class ImageCache;
}
namespace library {
class Library;
}
namespace network {
class DownloadManager;
class HttpClient;
class HttpWorker;
class WebSocketClient;
class WebSocketWorker;
}  // namespace network
class DownloadsPanel;
class Router;
class SignInDialog;

using SignInStep = auth::SignInStep;

class Header {
public:
    using Clock = auth::SignInFlow::Clock;

    Header(std::shared_ptr<auth::AuthState> authState, std::shared_ptr<cache::ImageCache> imageCache,
           std::shared_ptr<network::WebSocketClient> webSocketClient,
           network::WebSocketWorker* webSocketWorker, std::shared_ptr<Router> router,
           std::shared_ptr<network::HttpClient> httpClient, std::shared_ptr<network::HttpWorker> httpWorker,
           std::shared_ptr<network::DownloadManager> downloads = nullptr);
    ~Header();

    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;

    // The height of the bar at the current font and style: the pages start
    // below it. Call inside a frame (it reads the GUI's font size).
    static float barHeight();

    // Draws the bar, the user menu and the sign-in dialog for this frame. The
    // title is the current page's; the height is not used.
    void render(const std::string& title, int width, int height);

    // Gives an account without a time zone the computer's (or the service's
    // suggestion). Silent; every failure just ends it. Runs on the calling
    // thread; after a sign-in the flow runs it on a thread of its own.
    void syncAccountTimeZone(const std::string& jwt);

    // Where the flow stands, for the application and tests.
    SignInStep signInStep() const { return flow->step(); }
    bool isSignInOpen() const;
    // The web portal the sign-in's gates are finished on (host and port).
    void setPortalHost(std::string host);
    // A sign-in request is on its way.
    bool isSignInBusy() const { return flow->busy(); }
    bool isUserMenuOpen() const { return userMenuOpen; }
    // True when every byte of the password and code buffers is zero.
    bool secretBuffersWiped() const;
    // Called on a request thread when a sign-in answer has arrived, so that
    // the frame loop can wake up and show it.
    void setSignInAnswerHook(std::function<void()> hook);
    // Shows "Library", which opens the library page, and hands the library
    // to the games list the header opens.
    void setLibrary(std::shared_ptr<library::Library> library);

    // Test hooks: the steady clock behind the resend cooldown, the source of
    // the computer's time zone, and a wait for the flow's threads.
    void setClockForTesting(std::function<Clock::time_point()> now);
    void setLocalTimeZoneForTesting(std::function<std::string()> localZone);
    void waitForSignInThreadsForTesting();

private:
    // Where the bar's right-hand items lie, in window pixels; written to the
    // debug log when it changes, so a layout can be checked from a run.
    struct Box {
        float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
        bool operator==(const Box&) const = default;
    };
    struct Layout {
        float scale = 0.0f, width = 0.0f, height = 0.0f;
        Box downloads, library, appearance, title, login, avatar, name, arrow;  // empty when not drawn
        bool operator==(const Layout&) const = default;
    };

    // The width the user area needs at the least: "Login", or the avatar,
    // "..." and the arrow.
    static float userAreaLeastWidth(bool signedIn);
    void renderUserArea(bool signedIn, float right, float titleRight);
    static Box lastItemBox();
    void logLayoutChange();
    void renderUserMenu(float menuRight);
    // The palette choice and the text zoom, below the "Appearance" button.
    void renderAppearanceMenu(float menuLeft);
    // `text`, or its longest start that fits `maxWidth` with "..." after it.
    static void fitText(const std::string& text, float maxWidth, std::string& fitted);

    // Components (shared with the application)
    std::shared_ptr<auth::AuthState> authState;
    std::shared_ptr<cache::ImageCache> imageCache;
    std::shared_ptr<network::WebSocketClient> webSocketClient;
    std::shared_ptr<Router> router;
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<network::DownloadManager> downloads;
    // The "Downloads" entry and its panel; null without a download manager.
    std::unique_ptr<DownloadsPanel> downloadsPanel;
    // Installed games; null hides "Library".
    std::shared_ptr<library::Library> library;

    // Sign-in: the flow, and the dialog that draws it
    std::unique_ptr<auth::SignInFlow> flow;
    std::unique_ptr<SignInDialog> dialog;

    // User area: what is drawn, read each frame without the token
    bool userMenuOpen = false;
    std::string shownName;
    std::string shownAvatar;
    std::string fittedName;   // shownName, cut with "..." when it does not fit
    std::string fittedTitle;  // the page's title, likewise

    // Layout: this frame's, and the one last logged; the user menu's items
    Layout layout;
    Layout loggedLayout;
    LayoutRecord menuLayout{"UserMenu"};
    LayoutRecord appearanceLayout{"AppearanceMenu"};
};
