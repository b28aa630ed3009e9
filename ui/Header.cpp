#include "ui/Header.h"

#include "api/LoginResponse.h"
#include "platform/BuildSettings.h"
#include "platform/Platform.h"
#include "auth/AuthState.h"
#include "auth/DeviceToken.h"
#include "platform/SecureWipe.h"
#include "auth/TimeZone.h"
#include "cache/ImageCache.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "network/WebSocketClient.h"
#include "network/WebSocketWorker.h"
#include "ui/DownloadsPanel.h"
#include "ui/GamesListPage.h"
#include "ui/ProfilePage.h"
#include "ui/Router.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <exception>

namespace {

constexpr float kHeaderHeight = 60.0f;
constexpr float kBrandX = 20.0f;
constexpr float kUserAreaFromRight = 200.0f;
constexpr float kAvatarSize = 32.0f;
constexpr float kUserMenuFromRight = 150.0f;
constexpr float kUserMenuWidth = 130.0f;
constexpr float kUserMenuHeight = 80.0f;
constexpr float kDialogWidth = 420.0f;
constexpr float kDialogHeight = 220.0f;

// The service refuses to e-mail another code within this time.
constexpr auto kResendCooldown = std::chrono::seconds(30);

const char* const kBrowserFailedText = "The browser sign-in did not complete. Try again.";

std::string portalHost() { return buildsettings::portalHost; }

std::string gateMessageFor(const std::string& gate) {
    const std::string host = portalHost();
    if (gate == "legal_required") {
        return "The Terms of Service or Privacy Policy changed. Review and accept them on " + host +
               " to keep using your account.";
    }
    if (gate == "setup_required") {
        return "Your account isn't set up yet. Choose a username and password on " + host + ".";
    }
    if (gate == "authenticator_choice_required") {
        return "Choose whether to protect your account with an authenticator app, or skip it, on " + host +
               ".";
    }
    return "Your account needs one more step on " + host + ".";
}

template <typename Envelope>
std::string failureText(const Envelope& envelope, const char* fallback) {
    if (envelope.error) {
        return envelope.error->message;
    }
    return fallback;
}

void wipeGuiText(ImVector<char>& text) {
    if (text.Data != nullptr && text.Capacity > 0) {
        platform::wipeBytes(text.Data, static_cast<std::size_t>(text.Capacity));
    }
}

// The GUI keeps copies of the text of the field being edited (and of the text
// a field had when editing ended) in its own context. Wipes them when they
// belong to one of the given fields and that field is not being edited now.
void wipeGuiCopies(ImGuiID first, ImGuiID second) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return;
    }
    const auto isSecret = [&](ImGuiID id) { return id != 0 && (id == first || id == second); };
    ImGuiInputTextState& editing = context->InputTextState;
    if (isSecret(editing.ID) && context->ActiveId != editing.ID) {
        wipeGuiText(editing.TextA);
        wipeGuiText(editing.TextToRevertTo);
        wipeGuiText(editing.CallbackTextBackup);
        editing.TextLen = 0;
    }
    // Once consumed its ID is 0, but the text stays behind.
    ImGuiInputTextDeactivatedState& ended = context->InputTextDeactivatedState;
    if (ended.ID == 0 || isSecret(ended.ID)) {
        wipeGuiText(ended.TextA);
    }
}

}  // namespace

Header::Header(std::shared_ptr<auth::AuthState> authState, std::shared_ptr<cache::ImageCache> imageCache,
               std::shared_ptr<network::WebSocketClient> webSocketClient,
               network::WebSocketWorker* webSocketWorker, std::shared_ptr<Router> router,
               std::shared_ptr<network::HttpClient> httpClient,
               std::shared_ptr<network::HttpWorker> httpWorker,
               std::shared_ptr<network::DownloadManager> downloads)
    : authState(std::move(authState)),
      imageCache(std::move(imageCache)),
      webSocketClient(std::move(webSocketClient)),
      webSocketWorker(webSocketWorker),
      router(std::move(router)),
      httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      downloads(std::move(downloads)),
      now([] { return Clock::now(); }),
      localTimeZone([] { return getLocalIanaTimeZone(); }) {
    if (this->downloads) {
        downloadsPanel = std::make_unique<DownloadsPanel>(this->downloads);
    }
}

Header::~Header() {
    wipePassword();
    wipeCode();
}

void Header::setClockForTesting(std::function<Clock::time_point()> clock) { now = std::move(clock); }

void Header::setLocalTimeZoneForTesting(std::function<std::string()> localZone) {
    localTimeZone = std::move(localZone);
}

bool Header::secretBuffersWiped() const {
    for (char c : password) {
        if (c != '\0') {
            return false;
        }
    }
    for (char c : code) {
        if (c != '\0') {
            return false;
        }
    }
    return true;
}

void Header::wipePassword() {
    platform::wipeBytes(password, sizeof password);
    wipeGuiCopies(passwordInputId, codeInputId);
}

void Header::wipeCode() {
    platform::wipeBytes(code, sizeof code);
    wipeGuiCopies(passwordInputId, codeInputId);
}

bool Header::cooldownRunning() const { return now() - lastCodeSentAt < kResendCooldown; }

// --- Drawing -----------------------------------------------------------------

void Header::render(const std::string& title, int width, int height) {
    const float barWidth = static_cast<float>(width);
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(barWidth, kHeaderHeight));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse;
    const bool visible = ImGui::Begin("Header", nullptr, flags);
    try {
        if (visible) {
            ImGui::SetCursorPosX(kBrandX);
            ImGui::TextUnformatted("Orbalune");
            if (downloadsPanel) {
                ImGui::SameLine();
                downloadsPanel->renderButton();
            }

            ImGui::SetCursorPosX((barWidth - ImGui::CalcTextSize(title.c_str()).x) * 0.5f);
            ImGui::TextUnformatted(title.c_str());

            ImGui::SetCursorPosX(barWidth - kUserAreaFromRight);
            renderUserArea();

            const bool signedIn = authState && authState->isAuthenticated();
            if (step == SignInStep::Browser) {
                watchBrowserSignIn();
            }
            if (signInOpen && !signedIn) {
                renderSignInDialog();
            }
        }
    } catch (...) {
        // A broken frame of the bar must not take the page down; the next
        // frame draws it afresh.
    }
    ImGui::End();
    if (downloadsPanel) {
        downloadsPanel->renderWindow(width, height);
    }
}

void Header::renderUserArea() {
    if (authState && authState->isAuthenticated()) {
        const auth::UserProfile profile = authState->getUserProfile();
        ImTextureID texture = ImTextureID{};
        if (!profile.avatar.empty() && imageCache) {
            texture = imageCache->getTexture(profile.avatar);
        }
        if (texture != ImTextureID{}) {
            ImGui::Image(ImTextureRef(texture), ImVec2(kAvatarSize, kAvatarSize), ImVec2(0.0f, 0.0f),
                         ImVec2(1.0f, 1.0f));
        } else {
            ImGui::Dummy(ImVec2(kAvatarSize, kAvatarSize));
        }
        ImGui::SameLine();
        ImGui::TextUnformatted(profile.displayName.c_str());
        ImGui::SameLine();
        if (ImGui::ArrowButton("##UserMenu", ImGuiDir_Down)) {
            userMenuOpen = !userMenuOpen;
        }
        if (userMenuOpen) {
            renderUserMenu();
        }
        return;
    }
    if (ImGui::Button("Login")) {
        if (step == SignInStep::Browser) {
            cancelBrowserSignIn();
        }
        signInOpen = true;
        step = SignInStep::Credentials;
        errorText.clear();
    }
}

void Header::renderUserMenu() {
    const float displayWidth = ImGui::GetIO().DisplaySize.x;
    ImGui::SetNextWindowPos(ImVec2(displayWidth - kUserMenuFromRight, kHeaderHeight));
    ImGui::SetNextWindowSize(ImVec2(kUserMenuWidth, kUserMenuHeight));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
    if (ImGui::Begin("UserMenu", nullptr, flags)) {
        if (ImGui::MenuItem("Profile")) {
            try {
                if (router && authState && imageCache) {
                    router->push(std::make_unique<ProfilePage>(authState, router, imageCache));
                }
            } catch (...) {
                // The menu closes either way; the current page stays.
            }
            userMenuOpen = false;
        }
        if (ImGui::MenuItem("Logout")) {
            try {
                if (authState) {
                    authState->logout();
                }
                if (webSocketClient) {
                    webSocketClient->disconnect();
                }
                if (router && httpClient && httpWorker && imageCache) {
                    router->clear();
                    router->push(std::make_unique<GamesListPage>(httpClient, httpWorker, router, imageCache,
                                                                 downloads));
                }
            } catch (...) {
                // Signing out goes as far as it can; the menu closes either way.
            }
            userMenuOpen = false;
        }
    }
    ImGui::End();
}

void Header::renderSignInDialog() {
    ImGui::SetNextWindowSize(ImVec2(kDialogWidth, kDialogHeight), ImGuiCond_FirstUseEver);
    const bool visible = ImGui::Begin("Sign in", &signInOpen);
    try {
        if (visible) {
            renderDialogContent();
        }
    } catch (...) {
        ImGui::End();
        throw;
    }
    ImGui::End();
    if (!signInOpen) {
        // Closed this frame: "Cancel", a completed sign-in or the close button.
        if (step == SignInStep::Browser) {
            cancelBrowserSignIn();
            step = SignInStep::Credentials;
        }
        wipePassword();
        wipeCode();
    }
}

void Header::renderDialogContent() {
    if (!errorText.empty()) {
        ImGui::TextWrapped("%s", errorText.c_str());
    }

    bool drewButton = true;
    switch (step) {
        case SignInStep::Credentials:
            ImGui::InputText("Email", email, sizeof email);
            ImGui::InputText("Password", password, sizeof password,
                             ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo);
            passwordInputId = ImGui::GetItemID();
            if (ImGui::Button("Sign in")) {
                submitCredentials();
            }
            ImGui::SameLine();
            if (ImGui::Button("Sign in with browser")) {
                startBrowserSignIn();
            }
            break;

        case SignInStep::EmailCode: {
            ImGui::TextWrapped("Enter the code sent to %s", email);
            ImGui::InputText("Code", code, sizeof code, ImGuiInputTextFlags_NoUndoRedo);
            codeInputId = ImGui::GetItemID();
            if (ImGui::Button("Confirm code")) {
                submitEmailCode();
            }
            ImGui::BeginDisabled(cooldownRunning());
            if (ImGui::Button("Send another code")) {
                resendEmailCode();
            }
            ImGui::EndDisabled();
            break;
        }

        case SignInStep::AuthenticatorCode: {
            ImGui::TextWrapped("Enter the code from your authenticator app, or a recovery code.");
            if (codeEmailed) {
                ImGui::TextWrapped(
                    "We emailed a code to %s. Enter it here; your authenticator code still works too.",
                    codeEmailedTo.c_str());
            }
            ImGui::InputText("Code", code, sizeof code, ImGuiInputTextFlags_NoUndoRedo);
            codeInputId = ImGui::GetItemID();
            if (ImGui::Button("Confirm code")) {
                submitAuthenticatorCode();
            }
            ImGui::BeginDisabled(codeEmailed && cooldownRunning());
            if (ImGui::Button(codeEmailed ? "Email another code" : "Email me a code instead")) {
                emailCodeInstead();
            }
            ImGui::EndDisabled();
            break;
        }

        case SignInStep::Gate: {
            const std::string host = portalHost();
            ImGui::TextWrapped("%s", gateMessage.c_str());
            ImGui::TextWrapped("We opened %s in your browser. Finish there, then sign in here again.",
                               host.c_str());
            const std::string openLabel = "Open " + host;
            if (ImGui::Button(openLabel.c_str())) {
                openPortalFinishPage();
            }
            ImGui::SameLine();
            if (ImGui::Button("Sign in again")) {
                step = SignInStep::Credentials;
                gateMessage.clear();
                errorText.clear();
            }
            break;
        }

        case SignInStep::Browser:
            ImGui::TextWrapped("Waiting for the browser sign-in...");
            drewButton = false;
            break;

        case SignInStep::Closed:
            drewButton = false;
            break;
    }

    if (drewButton) {
        ImGui::SameLine();
    }
    if (ImGui::Button("Cancel")) {
        cancelDialog();
    }
}

void Header::cancelDialog() {
    if (step == SignInStep::Browser) {
        cancelBrowserSignIn();
    }
    signInOpen = false;
    step = SignInStep::Closed;
    wipePassword();
    wipeCode();
    errorText.clear();
}

// --- E-mail sign-in ----------------------------------------------------------

void Header::submitCredentials() {
    if (!httpClient) {
        errorText = "Sign-in is unavailable right now";
        return;
    }
    const std::string typedEmail(email);
    std::string typedPassword(password);
    wipePassword();
    std::string deviceToken = readDeviceToken();

    auto response = httpClient->loginWithEmail(typedEmail, typedPassword, deviceToken);
    platform::wipeString(typedPassword);
    platform::wipeString(deviceToken);

    if (!response.success) {
        errorText = failureText(response, "Email or password is wrong");
        return;
    }
    errorText.clear();
    const LoginResponse& data = response.data;
    if (data.totpRequired) {
        enrollmentToken = data.enrollmentToken;
        codeEmailed = false;
        codeEmailedTo.clear();
        step = SignInStep::AuthenticatorCode;
    } else if (data.otpRequired) {
        lastCodeSentAt = now();
        step = SignInStep::EmailCode;
    } else if (!data.token.empty()) {
        completeSignIn(data);
    } else {
        errorText = "Sign-in did not finish";
    }
}

void Header::submitEmailCode() {
    if (!httpClient) {
        return;
    }
    std::string typedCode(code);
    wipeCode();
    auto response = httpClient->verifyLoginCode(std::string(email), typedCode);
    platform::wipeString(typedCode);

    if (response.success && !response.data.token.empty()) {
        completeSignIn(response.data);
    } else if (response.success) {
        errorText = "Invalid code";
    } else {
        errorText = failureText(response, "Invalid code");
    }
}

void Header::submitAuthenticatorCode() {
    if (!httpClient) {
        return;
    }
    std::string typedCode(code);
    wipeCode();
    auto response = httpClient->verifyTotp(enrollmentToken, typedCode);
    platform::wipeString(typedCode);

    if (response.success && !response.data.token.empty()) {
        completeSignIn(response.data);
    } else if (response.success) {
        errorText = "Invalid code";
    } else {
        errorText = failureText(response, "Invalid code");
    }
}

void Header::resendEmailCode() {
    if (!httpClient) {
        return;
    }
    auto response = httpClient->resendLoginCode(std::string(email));
    if (response.success) {
        lastCodeSentAt = now();
        errorText.clear();
    } else {
        errorText = failureText(response, "Wait 30 seconds before sending another code");
    }
}

void Header::emailCodeInstead() {
    if (!httpClient || enrollmentToken.empty()) {
        return;
    }
    auto response = httpClient->requestTotpEmail(enrollmentToken);
    if (!response.success) {
        errorText = failureText(response, "Could not email a code. Try again in 30 seconds");
        return;
    }
    codeEmailed = true;
    codeEmailedTo = !response.data.email.empty() ? response.data.email : std::string(email);
    lastCodeSentAt = now();
    errorText.clear();
}

void Header::completeSignIn(const LoginResponse& data) {
    if (!data.gate.empty()) {
        showGate(data);
        return;
    }
    auth::UserProfile profile;
    profile.displayName = !data.displayName.empty() ? data.displayName : data.email;
    profile.avatar = data.avatar;
    profile.jwt = data.token;
    if (authState) {
        authState->setAuthenticated(profile, data.token);
    }
    if (!data.deviceToken.empty()) {
        saveDeviceToken(data.deviceToken);
    }
    syncAccountTimeZone(data.token);

    wipePassword();
    wipeCode();
    enrollmentToken.clear();
    errorText.clear();
    signInOpen = false;
    step = SignInStep::Closed;
}

void Header::showGate(const LoginResponse& data) {
    gateMessage = gateMessageFor(data.gate);
    if (!data.deviceToken.empty()) {
        saveDeviceToken(data.deviceToken);
    }
    openPortalFinishPage();
    wipePassword();
    wipeCode();
    enrollmentToken.clear();
    errorText.clear();
    step = SignInStep::Gate;
}

void Header::openPortalFinishPage() { openURL("https://" + portalHost() + "/account/finish"); }

// --- Time zone ---------------------------------------------------------------

void Header::syncAccountTimeZone(const std::string& jwt) {
    if (!httpClient || jwt.empty()) {
        return;
    }
    const auto settings = httpClient->getUserSettings(jwt);
    if (!settings.success) {
        return;
    }
    const std::string current = settings.data.timezone.value_or("");
    if (!current.empty()) {
        return;
    }
    const std::string suggested = settings.data.suggestedTimezone.value_or("");
    const std::string local = localTimeZone ? localTimeZone() : std::string();
    const std::string zone = chooseTimeZone(current, local, suggested);
    if (zone.empty()) {
        return;
    }
    httpClient->updateTimezone(jwt, zone);  // the answer changes nothing here
}

// --- Browser sign-in ---------------------------------------------------------

void Header::startBrowserSignIn() {
    if (!webSocketWorker || !webSocketClient) {
        errorText = "Browser sign-in is unavailable right now";
        return;
    }
    wipePassword();
    errorText.clear();
    step = SignInStep::Browser;
    webSocketWorker->requestConnect();
}

void Header::cancelBrowserSignIn() {
    // The worker's disconnect also withdraws a connect request it has not
    // served yet; the client's alone would let that connection open later.
    if (webSocketWorker) {
        webSocketWorker->disconnect();
    } else if (webSocketClient) {
        webSocketClient->disconnect();
    }
}

void Header::watchBrowserSignIn() {
    if (authState && authState->isAuthenticated()) {
        // Signed in through the channel: it has done its job.
        cancelBrowserSignIn();
        wipePassword();
        wipeCode();
        errorText.clear();
        signInOpen = false;
        step = SignInStep::Closed;
        return;
    }
    if (!webSocketWorker || !webSocketClient) {
        return;
    }
    // Authenticated on the channel but not yet here: the sign-in message (or
    // the settings request after the token) is still on its way.
    if (webSocketWorker->isBusy() ||
        webSocketClient->getState() == network::WebSocketClient::State::Authenticated) {
        return;
    }
    // A connection error, a timeout or a close before the sign-in finished.
    step = SignInStep::Credentials;
    errorText = kBrowserFailedText;
}
