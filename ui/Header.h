// The bar across the top of the window: the product name, the current page's
// title, and either "Login" or the signed-in user's avatar and name with the
// user menu ("Profile", "Logout"). Owns the sign-in dialog and its flow:
// e-mail and password, an e-mailed code, an authenticator or recovery code,
// the portal gates, and the browser sign-in over the realtime channel.
// Owned by the application through a std::unique_ptr; main thread only. The
// sign-in requests run synchronously inside the frame that pressed the button.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct LoginResponse;
namespace auth {
class AuthState;
}
namespace cache {
class ImageCache;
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

enum class SignInStep {
    Closed = 0,             // nothing (dialog closed or finished)
    Credentials = 1,        // e-mail and password
    EmailCode = 2,          // the code the service e-mailed after the password
    AuthenticatorCode = 3,  // authenticator or recovery code, or have a code e-mailed
    Gate = 4,               // something to finish on the web portal first
    Browser = 5,            // waiting for the browser sign-in over the realtime channel
};

class Header {
public:
    using Clock = std::chrono::steady_clock;

    Header(std::shared_ptr<auth::AuthState> authState, std::shared_ptr<cache::ImageCache> imageCache,
           std::shared_ptr<network::WebSocketClient> webSocketClient,
           network::WebSocketWorker* webSocketWorker, std::shared_ptr<Router> router,
           std::shared_ptr<network::HttpClient> httpClient, std::shared_ptr<network::HttpWorker> httpWorker,
           std::shared_ptr<network::DownloadManager> downloads = nullptr);
    ~Header();

    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;

    // Draws the bar, the user menu and the sign-in dialog for this frame. The
    // title is the current page's; the height is not used.
    void render(const std::string& title, int width, int height);

    // Gives an account without a time zone the computer's (or the service's
    // suggestion). Silent; every failure just ends it.
    void syncAccountTimeZone(const std::string& jwt);

    // Where the flow stands, for the application and tests.
    SignInStep signInStep() const { return step; }
    bool isSignInOpen() const { return signInOpen; }
    bool isUserMenuOpen() const { return userMenuOpen; }
    // True when every byte of the password and code buffers is zero.
    bool secretBuffersWiped() const;

    // Test hooks: the steady clock behind the resend cooldown, and the source
    // of the computer's time zone.
    void setClockForTesting(std::function<Clock::time_point()> now);
    void setLocalTimeZoneForTesting(std::function<std::string()> localZone);

private:
    // Drawing
    void renderUserArea();
    void renderUserMenu();
    void renderSignInDialog();
    void renderDialogContent();

    // Sign-in actions, each run by one button
    void submitCredentials();
    void submitEmailCode();
    void resendEmailCode();
    void submitAuthenticatorCode();
    void emailCodeInstead();
    void completeSignIn(const LoginResponse& data);
    void showGate(const LoginResponse& data);
    void openPortalFinishPage();
    void startBrowserSignIn();
    void cancelBrowserSignIn();
    void watchBrowserSignIn();
    void cancelDialog();

    void wipePassword();
    void wipeCode();
    bool cooldownRunning() const;

    // Components (shared with the application)
    std::shared_ptr<auth::AuthState> authState;
    std::shared_ptr<cache::ImageCache> imageCache;
    std::shared_ptr<network::WebSocketClient> webSocketClient;
    network::WebSocketWorker* webSocketWorker = nullptr;  // not owned; outlives the header
    std::shared_ptr<Router> router;
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<network::DownloadManager> downloads;
    // The "Downloads" entry and its panel; null without a download manager.
    std::unique_ptr<DownloadsPanel> downloadsPanel;

    // User menu
    bool userMenuOpen = false;

    // Sign-in dialog
    static constexpr std::size_t kEmailSize = 255;
    static constexpr std::size_t kPasswordSize = 129;
    static constexpr std::size_t kCodeSize = 33;
    bool signInOpen = false;
    SignInStep step = SignInStep::Closed;
    char email[kEmailSize] = {};
    char password[kPasswordSize] = {};  // wiped as soon as it has been copied for a request
    char code[kCodeSize] = {};          // likewise
    std::string errorText;
    std::string enrollmentToken;
    Clock::time_point lastCodeSentAt{};  // starts the resend cooldown
    bool codeEmailed = false;
    std::string codeEmailedTo;
    std::string gateMessage;
    // The GUI ids of the password and code fields, whose copies inside the
    // GUI's own state are wiped together with the buffers.
    unsigned int passwordInputId = 0;
    unsigned int codeInputId = 0;

    // Test hooks
    std::function<Clock::time_point()> now;
    std::function<std::string()> localTimeZone;
};
