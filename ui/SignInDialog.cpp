#include "ui/SignInDialog.h"

#include "auth/SignInFlow.h"
#include "platform/BuildSettings.h"
#include "platform/FrameWaker.h"
#include "platform/SecureWipe.h"
#include "text/TextDraw.h"
#include "ui/PageFrame.h"
#include "ui/Theme.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <string>

namespace {

// The least room between the dialog and the window's edges, at a content
// scale of 1.
constexpr float kDisplayMargin = space::sm;

const char* const kTitle = "Sign in";
// The most lines an error takes before it scrolls.
constexpr float kErrorLines = 3.0f;
const char* const kBusyText = "Signing in...";
// While the resend cooldown runs its button is drawn disabled; frames at this
// interval bring it back on time.
constexpr auto kCooldownFrameInterval = std::chrono::milliseconds(250);

// A field's label above it; the field that follows is the dialog's width,
// or the display's less the margins when that is narrower.
void fieldLabel(const char* label) {
    ImGui::TextUnformatted(label);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float room =
        ImGui::GetIO().DisplaySize.x - 2.0f * (kDisplayMargin * style.FontScaleDpi + style.WindowPadding.x);
    ImGui::SetNextItemWidth(std::max(1.0f, std::min(measure::dialogWidth * style.FontScaleDpi, room)));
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

// Moves the current window back wholly into the display when the display
// shrank under it.
void keepInside(ImVec2 display) {
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const ImVec2 inside(std::clamp(pos.x, 0.0f, std::max(display.x - size.x, 0.0f)),
                        std::clamp(pos.y, 0.0f, std::max(display.y - size.y, 0.0f)));
    if (inside.x != pos.x || inside.y != pos.y) {
        ImGui::SetWindowPos(inside);
    }
}

}  // namespace

SignInDialog::SignInDialog(auth::SignInFlow& flow) : flow(flow) {}

SignInDialog::~SignInDialog() {
    wipePassword();
    wipeCode();
}

bool SignInDialog::secretBuffersWiped() const {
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

void SignInDialog::wipePassword() {
    platform::wipeBytes(password, sizeof password);
    wipeGuiCopies(passwordInputId, codeInputId);
}

void SignInDialog::wipeCode() {
    platform::wipeBytes(code, sizeof code);
    wipeGuiCopies(passwordInputId, codeInputId);
}

void SignInDialog::open() {
    flow.begin();
    shown = true;
    focusEmail = true;
    focusPassword = false;
    focusCode = false;
    shownStep = flow.step();
    wasBusy = false;
}

void SignInDialog::render(bool signedIn) {
    switch (flow.update()) {
        case auth::SignInFlow::Event::SignedIn:
            wipePassword();
            wipeCode();
            shown = false;
            break;
        case auth::SignInFlow::Event::GateShown:
            wipePassword();
            wipeCode();
            break;
        case auth::SignInFlow::Event::None:
            break;
    }
    // Modal: the page behind is dimmed and takes no input while the dialog
    // is open, and no page window comes in front of it.
    const bool wanted = shown && !signedIn;
    const bool popupOpen = ImGui::IsPopupOpen(kTitle);
    if (!wanted && !popupOpen) {
        return;
    }
    if (wanted && !popupOpen) {
        ImGui::OpenPopup(kTitle);
    }

    const float scale = ImGui::GetStyle().FontScaleDpi;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Never larger than the window, whatever size was kept from another run
    // or another display.
    const float margin = kDisplayMargin * scale;
    ImGui::SetNextWindowSizeConstraints(
        ImVec2(0.0f, 0.0f),
        ImVec2(std::max(display.x - 2.0f * margin, 1.0f), std::max(display.y - 2.0f * margin, 1.0f)));
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    // Opaque: the thumbnails below must not show through the form.
    ImGui::SetNextWindowBgAlpha(1.0f);
    bool keepOpen = true;
    // Sized to its content; rounder and roomier than the page's controls.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, radius::sheet * scale);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(space::xl * scale, space::lg * scale));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, measure::border);
    const bool began = ImGui::BeginPopupModal(
        kTitle, &keepOpen, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(3);
    if (!began) {
        if (wanted) {
            // Closed this frame with the window's close button.
            closeWindow();
        }
        return;
    }
    try {
        if (!wanted) {
            // Signed in, or closed from the flow: the popup goes with it.
            ImGui::CloseCurrentPopup();
        } else {
            keepInside(display);
            if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
                // The page drawn after the dialog must not take it for Back.
                ImGui::SetKeyOwner(ImGuiKey_Escape, ImGui::GetID("Escape"), ImGuiInputFlags_LockThisFrame);
                cancel();
            }
            if (shown) {
                layout.begin();
                drawContent();
                layout.publish();
                keepFieldFocus();
            }
            if (!shown) {
                // "Cancel" or Escape.
                ImGui::CloseCurrentPopup();
                closeWindow();
            }
        }
    } catch (...) {
        ImGui::EndPopup();
        throw;
    }
    ImGui::EndPopup();
}

void SignInDialog::drawError(const std::string& text) {
    // The service's own text, in any script: in the error colour, wrapped; a
    // long one scrolls in a few lines of its own so that the form stays in
    // view.
    text::TextOptions wrapped;
    wrapped.maxLines = 0;
    wrapped.wrap = true;
    wrapped.ellipsis = false;
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    const float height = text::measureText(text, 0.0f, width, wrapped).y;
    const float most = kErrorLines * ImGui::GetTextLineHeightWithSpacing();
    ImGui::PushStyleColor(ImGuiCol_Text, errorColour());
    if (height <= most) {
        text::textWrapped(text);
    } else if (ImGui::BeginChild("Error", ImVec2(0.0f, most))) {
        text::textWrapped(text);
        ImGui::EndChild();
    } else {
        ImGui::EndChild();
    }
    layout.note("Error");
    ImGui::PopStyleColor();
}

void SignInDialog::keepFieldFocus() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool clickedOutside = ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                                !ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows |
                                                        ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    if (clickedOutside) {
        // The click reaches nothing behind the dialog, and the field being
        // typed in keeps the keyboard, its cursor where it was.
        if (typingField != 0 && g.ActiveId != typingField) {
            ImGui::ActivateItemByID(typingField);
            g.NavNextActivateFlags = ImGuiActivateFlags_PreferInput | ImGuiActivateFlags_TryToPreserveState;
        }
        return;
    }
    const bool typing =
        g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID && g.ActiveIdWindow == ImGui::GetCurrentWindow();
    typingField = typing ? g.ActiveId : 0;
}

void SignInDialog::closeWindow() {
    shown = false;
    flow.windowClosed();
    wipePassword();
    wipeCode();
}

void SignInDialog::drawContent() {
    const bool busy = flow.busy();
    // The fields are disabled while a request runs, which takes the keyboard
    // from them: the answer gives it to the field to fill next.
    const auth::SignInStep step = flow.step();
    if (step != shownStep) {
        focusCode = step == auth::SignInStep::EmailCode || step == auth::SignInStep::AuthenticatorCode;
        focusEmail =
            focusEmail || (step == auth::SignInStep::Credentials && shownStep != auth::SignInStep::Closed);
    } else if (wasBusy && !busy && !flow.errorText().empty()) {
        focusPassword = step == auth::SignInStep::Credentials;
        focusCode = step == auth::SignInStep::EmailCode || step == auth::SignInStep::AuthenticatorCode;
    }
    if (busy) {
        ImGui::TextUnformatted(kBusyText);
    } else if (!flow.errorText().empty()) {
        drawError(flow.errorText());
    }

    bool drewButton = true;
    ImGui::BeginDisabled(busy);
    drawStep(drewButton);
    ImGui::EndDisabled();
    // As left by this frame's buttons: an answer may come before the next.
    shownStep = flow.step();
    wasBusy = flow.busy();

    if (drewButton) {
        ImGui::SameLine();
    }
    const bool cancelled = ImGui::Button("Cancel");
    layout.note("Cancel");
    if (cancelled) {
        cancel();
    }
}

void SignInDialog::drawStep(bool& drewButton) {
    constexpr ImGuiInputTextFlags kSecretFlags =
        ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_EnterReturnsTrue;
    switch (flow.step()) {
        case auth::SignInStep::Credentials: {
            fieldLabel("Email");
            if (focusEmail) {
                ImGui::SetKeyboardFocusHere();
                focusEmail = false;
            }
            ImGui::InputText("##Email", email, sizeof email);
            layout.note("Email");
            fieldLabel("Password");
            if (focusPassword) {
                // After a wrong password: its text selected, typing replaces it.
                ImGui::SetKeyboardFocusHere();
                focusPassword = false;
            }
            const bool entered = ImGui::InputText("##Password", password, sizeof password,
                                                  ImGuiInputTextFlags_Password | kSecretFlags);
            passwordInputId = ImGui::GetItemID();
            layout.note("Password");
            ImGui::Dummy(ImVec2(0.0f, themed::px(space::xs)));
            const bool signIn = themed::accentButton("Sign in");
            layout.note("SignIn");
            if (signIn || entered) {
                submitCredentials();
            }
            ImGui::SameLine();
            const bool browser = ImGui::Button("Sign in with browser");
            layout.note("SignInWithBrowser");
            if (browser) {
                if (flow.startBrowserSignIn()) {
                    wipePassword();
                }
            }
            break;
        }

        case auth::SignInStep::EmailCode: {
            // The address as typed, in any script.
            text::textWrapped(std::string("Enter the code sent to ") + email);
            fieldLabel("Code");
            takeCodeFocus();
            const bool entered = ImGui::InputText("##Code", code, sizeof code, kSecretFlags);
            codeInputId = ImGui::GetItemID();
            layout.note("Code");
            ImGui::Dummy(ImVec2(0.0f, themed::px(space::xs)));
            const bool confirm = themed::accentButton("Confirm code");
            layout.note("ConfirmCode");
            if (confirm || entered) {
                submitCode();
            }
            ImGui::BeginDisabled(cooldownShown());
            if (ImGui::Button("Send another code")) {
                flow.resendEmailCode(email);
            }
            ImGui::EndDisabled();
            break;
        }

        case auth::SignInStep::AuthenticatorCode: {
            ImGui::TextWrapped("Enter the code from your authenticator app, or a recovery code.");
            if (flow.codeEmailed()) {
                text::textWrapped("We emailed a code to " + flow.codeEmailedTo() +
                                  ". Enter it here; your authenticator code still works too.");
            }
            fieldLabel("Code");
            takeCodeFocus();
            const bool entered = ImGui::InputText("##Code", code, sizeof code, kSecretFlags);
            codeInputId = ImGui::GetItemID();
            layout.note("Code");
            ImGui::Dummy(ImVec2(0.0f, themed::px(space::xs)));
            const bool confirm = themed::accentButton("Confirm code");
            layout.note("ConfirmCode");
            if (confirm || entered) {
                submitCode();
            }
            ImGui::BeginDisabled(flow.codeEmailed() && cooldownShown());
            if (ImGui::Button(flow.codeEmailed() ? "Email another code" : "Email me a code instead")) {
                flow.emailCodeInstead(email);
            }
            ImGui::EndDisabled();
            break;
        }

        case auth::SignInStep::Gate: {
            const std::string& host = flow.portalHost();
            // The portal's host may be an international name.
            text::textWrapped(flow.gateMessage());
            text::textWrapped("We opened " + host +
                              " in your browser. Finish there, then sign in here again.");
            if (text::button("Open " + host, "##OpenPortal")) {
                flow.openPortalFinishPage();
            }
            ImGui::SameLine();
            const bool again = ImGui::Button("Sign in again");
            layout.note("SignInAgain");
            if (again) {
                flow.signInAgain();
            }
            break;
        }

        case auth::SignInStep::Browser:
            ImGui::TextWrapped("Waiting for the browser sign-in...");
            drewButton = false;
            break;

        case auth::SignInStep::Closed:
            drewButton = false;
            break;
    }
}

void SignInDialog::submitCredentials() {
    // The flow keeps its own copy for the request; ours goes at once.
    if (flow.submitCredentials(email, password)) {
        wipePassword();
    }
}

void SignInDialog::submitCode() {
    const bool taken = flow.step() == auth::SignInStep::EmailCode ? flow.submitEmailCode(email, code)
                                                                  : flow.submitAuthenticatorCode(code);
    if (taken) {
        wipeCode();
    }
}

void SignInDialog::cancel() {
    // With a request running, "Cancel" only gives that up; otherwise it closes.
    if (flow.cancel()) {
        shown = false;
    }
    wipePassword();
    wipeCode();
}

void SignInDialog::takeCodeFocus() {
    if (focusCode) {
        ImGui::SetKeyboardFocusHere();
        focusCode = false;
    }
}

bool SignInDialog::cooldownShown() const {
    const bool running = flow.cooldownRunning();
    if (running) {
        platform::requestAnimationFrame(kCooldownFrameInterval);
    }
    return running;
}
