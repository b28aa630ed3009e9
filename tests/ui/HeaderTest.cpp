// The sign-in dialog's e-mail flow in real GUI frames against a loopback HTTPS
// server with scripted answers: every step, button and transition, the resend
// cooldown on an injected clock, the gates, the wiping of secrets, the device
// token, the time zone given to a new account, and the window's focus.
#include "ui/Header.h"
#include "ui/PageFrame.h"

#include "auth/AuthState.h"
#include "auth/DeviceToken.h"
#include "network/HttpClient.h"
#include "network/WebSocketClient.h"
#include "network/WebSocketWorker.h"
#include "platform/BuildSettings.h"
#include "platform/FrameWaker.h"

#include "support/DrawListProbe.h"
#include "support/FakeBrowser.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDataHome.h"
#include "support/TestHttpsServer.h"
#include "support/UiHarness.h"
#include "support/WebSocketTestServer.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;
using namespace std::chrono_literals;

// Tests register scripted answers under these paths and later filter the recorded requests by the
// same constants. The public ones carry the sign-in itself; the two private ones are called after
// a sign-in, with its token.
const char* const kLoginPath = "/api/v1/public/login/email";
const char* const kCodePath = "/api/v1/public/login/code";
const char* const kResendPath = "/api/v1/public/login/resend";
const char* const kTotpEmailPath = "/api/v1/public/login/totp/email";
const char* const kTotpPath = "/api/v1/public/oauth/totp";
const char* const kSettingsPath = "/api/v1/private/settings";
const char* const kTimezonePath = "/api/v1/private/account/timezone";

const char* const kEmail = "ada@example.org";
const char* const kPassword = "correct horse battery";
const char* const kCode = "314159";

// Wraps the data in the server's success envelope, so a test states the data members alone and
// ok(json::object()) is a success that carries nothing.
ScriptedResponse ok(const json& data) { return TestHttpsServer::success(data.dump()); }

// The HTTP status and the error code inside the body are independent. failure(401, 4010, "Wrong
// e-mail or password.") answers with status 401 and a body whose error.code is 4010 and whose
// error.message is the text the dialog is expected to show.
ScriptedResponse failure(int status, int code, const std::string& message) {
    ScriptedResponse response;
    response.status = status;
    response.body = json{{"success", false}, {"error", {{"code", code}, {"message", message}}}}.dump();
    return response;
}

// The body says failure but has no "error" member, so there is no server text to show and the
// dialog has to fall back to its own wording, such as "Invalid code" at the code step. The status
// stays at the ScriptedResponse default.
ScriptedResponse failureWithoutError() {
    ScriptedResponse response;
    response.body = R"({"success": false})";
    return response;
}

// True when the GUI context still holds the text anywhere it keeps copies of
// edited fields.
bool guiHoldsText(const std::string& secret) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    // Searches the whole capacity instead of the size: after a text is shortened or cleared, its
    // old bytes can still lie beyond the current end, and those count as held too.
    const auto holds = [&](const ImVector<char>& text) {
        // A buffer that was not allocated has no bytes to search, and its null pointer must not
        // reach the string constructor.
        if (text.Data == nullptr || text.Capacity <= 0) {
            return false;
        }
        // The explicit length keeps embedded zero bytes, so the search goes on past the terminator
        // of the current text.
        const std::string bytes(text.Data, static_cast<std::size_t>(text.Capacity));
        return bytes.find(secret) != std::string::npos;
    };
    // ImGui keeps more than the text being edited: a copy to revert to, a backup for callbacks,
    // and the text of the field deactivated last. A secret left in any of these four would outlive
    // the header's own buffers.
    return holds(context->InputTextState.TextA) || holds(context->InputTextState.TextToRevertTo) ||
           holds(context->InputTextState.CallbackTextBackup) ||
           holds(context->InputTextDeactivatedState.TextA);
}

// Drives a real Header through the harness, with HTTP going to a loopback server, browser launches
// to a fake, and time and time zone read from members. The declaration order matters: the client
// is built from the server's address and the worker from the channel, while the header and then
// the harness come last, so they are destroyed before the objects they use. Several tests replace
// the header, and one of the harness's draw callbacks may then need replacing with it.
class HeaderTest : public ::testing::Test {
protected:
    // The loopback server presents a certificate from the test CA, so the client is given that
    // bundle before any header can send a request through it.
    void SetUp() override {
        client->setTestOptions({TestHttpsServer::caBundle()});
        rebuild();
    }

    // A fresh header (and auth state) driven by the harness.
    void rebuild() {
        // A new AuthState drops the sign-in of an earlier round. The server with its scripts and
        // recorded requests, the data folder with its device token, and the fake browser's list
        // all carry over, which some tests rely on and others clear or count around.
        authState = std::make_shared<auth::AuthState>();
        header = std::make_unique<Header>(authState, nullptr, webSocketClient, webSocketWorker.get(), nullptr,
                                          client, nullptr);
        // Both callbacks read the member when they are called, so a test can change fakeNow or
        // localZone after the header is built and the next read sees the new value.
        header->setClockForTesting([this] { return fakeNow; });
        header->setLocalTimeZoneForTesting([this] { return localZone; });
        // The callback looks up the header member in each frame, so it draws whichever header is
        // current at that time.
        harness.drive([this](float) { header->render("Games", 1280, 800); });
        harness.frame(2);
    }

    // The click opens the dialog and the extra frame draws it, so its fields can be found
    // afterwards. An ASSERT in this or another void helper leaves the helper, not the test that
    // called it.
    void openDialog() {
        ASSERT_TRUE(harness.click("Login"));
        harness.frame();
    }

    // Frames until the request a button started has been answered and shown.
    void settle() {
        // With no request in flight the condition holds already, so this is also usable after
        // pressing a disabled button. The extra frame is for the bar and dialog to be drawn with
        // the applied answer.
        ASSERT_TRUE(harness.frameUntil([this] { return !header->isSignInBusy(); }));
        harness.frame();
    }

    // The last argument of type() tells whether Enter follows the text. It is false here, so that
    // nothing is submitted before the caller presses a button.
    void enterCredentials(const std::string& email, const std::string& password) {
        ASSERT_TRUE(harness.type("Email", email, false));
        ASSERT_TRUE(harness.type("Password", password, false));
    }

    // Login, e-mail and password, "Sign in".
    void signInWith(const std::string& email = kEmail, const std::string& password = kPassword) {
        openDialog();
        enterCredentials(email, password);
        ASSERT_TRUE(harness.click("Sign in", 1));  // 0 is the window
        settle();
    }

    // Serves both the e-mailed code and the authenticator step, since the two use the same "Code"
    // field and "Confirm code" button; the current step decides which path receives the request.
    void enterCodeAndConfirm(const std::string& code = kCode) {
        ASSERT_TRUE(harness.type("Code", code, false));
        ASSERT_TRUE(harness.click("Confirm code"));
        settle();
    }

    // Clicks a button and tells whether a request reached the path.
    bool pressSends(const std::string& label, const std::string& path) {
        // Compares the count before and after, so the same path can be pressed repeatedly in one
        // test. Clicking a disabled button still succeeds as a click and gives false here, whereas
        // a missing button fails the expectation and is not mistaken for a disabled one.
        const std::size_t before = requestsTo(path).size();
        EXPECT_TRUE(harness.click(label)) << label;
        settle();
        return requestsTo(path).size() > before;
    }

    // Matches on the path alone, not the method, and keeps the order of the server's list, so
    // back() is the latest request to that path.
    std::vector<testsupport::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<testsupport::RecordedRequest> matching;
        for (const auto& request : server.requests()) {
            if (request.path == path) {
                matching.push_back(request);
            }
        }
        return matching;
    }

    // Without a matching request the result is a null JSON value, so a comparison with an expected
    // object fails cleanly instead of reading the back of an empty vector.
    json lastBody(const std::string& path) const {
        const auto requests = requestsTo(path);
        return requests.empty() ? json() : json::parse(requests.back().body);
    }

    // Checks the header's own buffers and then ImGui's copies. The GUI search knows just kPassword
    // and kCode, so a test that types another secret, such as "000000", has to call guiHoldsText
    // for it as well.
    void expectSecretsWiped() {
        EXPECT_TRUE(header->secretBuffersWiped());
        EXPECT_FALSE(guiHoldsText(kPassword));
        EXPECT_FALSE(guiHoldsText(kCode));
    }

    // The temporary stream is closed at the end of its statement, so the content is on disk before
    // a sign-in reads it. Binary mode keeps line endings and invalid bytes exactly as given, and
    // an existing file is replaced.
    void writeDeviceTokenFile(const std::string& content) {
        std::filesystem::create_directories(dataHome.dataFolder());
        std::ofstream(dataHome.dataFolder() / "device_token", std::ios::binary) << content;
    }

    // Taken from the build settings, so the expected messages and URLs follow the portal host this
    // build was configured with.
    std::string portal() const { return buildsettings::portalHost; }
    std::string finishPage() const { return "https://" + portal() + "/account/finish"; }

    TempDataHome dataHome;  // the device token file lives here
    FakeBrowser browser;
    // Has to be declared before the client, whose initializer asks it for its base URL.
    TestHttpsServer server;
    std::shared_ptr<network::HttpClient> client = std::make_shared<network::HttpClient>(server.baseUrl());
    // A channel nobody listens on: every browser sign-in fails to connect.
    std::shared_ptr<network::WebSocketClient> webSocketClient =
        std::make_shared<network::WebSocketClient>("wss://127.0.0.1:1/api/v1/public/websocket", "quorvex");
    // Not started by the fixture. A test that wants the connection attempt to happen starts it,
    // and one that wants the browser wait to last leaves it stopped.
    std::unique_ptr<network::WebSocketWorker> webSocketWorker =
        std::make_unique<network::WebSocketWorker>(webSocketClient);
    std::shared_ptr<auth::AuthState> authState;
    std::unique_ptr<Header> header;
    // Stands still until a test assigns it, so cooldowns are exact to the second and no test has
    // to sleep.
    Header::Clock::time_point fakeNow = Header::Clock::time_point(1000h);
    // Empty stands for a machine whose zone could not be found out.
    std::string localZone;
    UiHarness harness;
};

// Closing the dialog drops the error but keeps the address, so a second attempt starts clean
// without retyping the e-mail.
TEST_F(HeaderTest, LoginOpensCredentialsWithoutErrorAndKeepsTheLastEmail) {
    EXPECT_TRUE(harness.shows("Orbalune"));
    EXPECT_TRUE(harness.shows("Games"));
    EXPECT_TRUE(harness.hasItem("Login"));
    EXPECT_FALSE(harness.hasItem("Email"));

    server.respond("POST", kLoginPath, failure(401, 4010, "Wrong e-mail or password."));
    signInWith();
    EXPECT_TRUE(harness.shows("Wrong e-mail or password."));
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);

    // With no request running, "Cancel" closes the dialog at once and resets the step to Closed.
    ASSERT_TRUE(harness.click("Cancel"));
    harness.frame();
    EXPECT_FALSE(header->isSignInOpen());
    EXPECT_EQ(header->signInStep(), SignInStep::Closed);
    EXPECT_FALSE(harness.hasItem("Email"));

    openDialog();
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);
    EXPECT_FALSE(harness.shows("Wrong e-mail or password."));
    EXPECT_TRUE(harness.shows(kEmail)) << harness.text();  // the e-mail field still holds it
    for (const char* label : {"Email", "Password", "Sign in", "Sign in with browser", "Cancel"}) {
        EXPECT_TRUE(harness.hasItem(label)) << label;
    }
}

// Pins which member of the answer wins when several are present: totp_required goes before
// otp_required, and otp_required before a token, which is then ignored. A gate counts only
// together with a token; alone it is treated like an empty answer.
TEST_F(HeaderTest, CredentialsAnswersLeadToTheirSteps) {
    struct Case {
        const char* name;
        ScriptedResponse answer;
        SignInStep step;
        const char* shown;  // expected in the dialog, "" for nothing in particular
        bool signedIn;
    };
    const std::vector<Case> cases = {
        {"server error shown verbatim", failure(401, 4010, "Wrong e-mail or password."),
         SignInStep::Credentials, "Wrong e-mail or password.", false},
        {"failure without error", failureWithoutError(), SignInStep::Credentials,
         "Email or password is wrong", false},
        {"both flags: authenticator first", ok({{"otp_required", true}, {"totp_required", true}}),
         SignInStep::AuthenticatorCode, "Enter the code from your authenticator app, or a recovery code.",
         false},
        {"e-mailed code even with a token", ok({{"otp_required", true}, {"token", "jwt-ignored"}}),
         SignInStep::EmailCode, "Enter the code sent to ada@example.org", false},
        {"gate without token does not finish", ok({{"gate", "legal_required"}}), SignInStep::Credentials,
         "Sign-in did not finish", false},
        {"nothing at all", ok(json::object()), SignInStep::Credentials, "Sign-in did not finish", false},
        {"token signs in", ok({{"token", "jwt-1"}, {"display_name", "Ada"}}), SignInStep::Closed, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new script replaces the one of the previous case, while rebuild() below gives the
        // case a closed dialog and a signed-out state.
        server.respond("POST", kLoginPath, c.answer);
        rebuild();
        signInWith();
        EXPECT_EQ(header->signInStep(), c.step);
        if (std::strlen(c.shown) > 0) {
            EXPECT_TRUE(harness.shows(c.shown)) << harness.text();
        }
        EXPECT_EQ(authState->isAuthenticated(), c.signedIn);
        // The dialog has to be open in exactly the cases that did not sign in.
        EXPECT_EQ(header->isSignInOpen(), !c.signedIn);
        // Holds for failures too: the password is gone from memory after a refusal and has to be
        // typed again.
        expectSecretsWiped();
    }
}

// The shown name is display_name, or the answer's email when that is empty. With neither, as in
// the last case, it stays empty: the address typed into the form is not used in its place.
TEST_F(HeaderTest, CompletedSignInFillsAuthStateWithEmailAsNameFallback) {
    struct Case {
        json data;
        const char* shownName;
    };
    const Case cases[] = {
        {{{"token", "jwt-a"}, {"display_name", "Ada L."}, {"avatar", "https://img/a.png"}, {"email", "x@y"}},
         "Ada L."},
        {{{"token", "jwt-a"}, {"display_name", ""}, {"email", "from-response@example.org"}},
         "from-response@example.org"},
        {{{"token", "jwt-a"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        server.respond("POST", kLoginPath, ok(c.data));
        rebuild();
        signInWith();
        ASSERT_TRUE(authState->isAuthenticated());
        const auth::UserProfile profile = authState->getUserProfile();
        EXPECT_EQ(profile.displayName, c.shownName);
        // Cases without an avatar expect an empty string, which value() supplies as the default.
        EXPECT_EQ(profile.avatar, c.data.value("avatar", ""));
        EXPECT_EQ(profile.jwt, std::optional<std::string>("jwt-a"));
        // The bar needs one more frame to be drawn with the signed-in state, after which neither
        // its "Login" button nor the dialog's fields may remain.
        harness.frame();
        EXPECT_FALSE(harness.hasItem("Login"));
        EXPECT_FALSE(harness.hasItem("Email"));
    }
}

TEST_F(HeaderTest, TheFrameThatFinishesASignInAsksForTheNextToShowIt) {
    // The bar is drawn before the dialog applies the answer: without another
    // frame an idle window would show "Login" until the next input.
    server.respond("POST", kLoginPath, ok({{"token", "jwt-a"}, {"display_name", "Ada L."}}));
    openDialog();
    enterCredentials(kEmail, kPassword);
    ASSERT_TRUE(harness.click("Sign in", 1));
    // Starts at a value other than the expected 0, so the check below cannot pass unless a request
    // was really taken.
    long long request = -1;
    ASSERT_TRUE(harness.frameUntil([&] {
        // Taken before the state is looked at in the same check, so when the loop ends this value
        // belongs to the frame that applied the answer and not to an earlier one.
        request = platform::takeAnimationRequest();
        return authState->isAuthenticated();
    }));
    EXPECT_EQ(request, 0);
    harness.frame();
    EXPECT_TRUE(harness.shows("Ada L.")) << harness.text();
}

TEST_F(HeaderTest, LoginBodyCarriesTheStoredDeviceTokenOnlyWhenThereIsOne) {
    // The answer offers a device token but stops at the code step, so the token must not reach the
    // disk yet.
    server.respond("POST", kLoginPath, ok({{"otp_required", true}, {"device_token", "device-abc"}}));
    signInWith();
    // Compact, keys sorted, and no "device_token" member at all without a stored token.
    EXPECT_EQ(requestsTo(kLoginPath).back().body,
              R"({"email":"ada@example.org","password":"correct horse battery"})");
    // The raw body is compared as text above because a comparison of parsed JSON would not show a
    // change in spacing or key order.
    EXPECT_EQ(readDeviceToken(), "");  // only a completed sign-in or a gate stores it

    server.respond("POST", kLoginPath, ok({{"token", "jwt-1"}, {"device_token", "device-abc"}}));
    rebuild();
    signInWith();
    ASSERT_TRUE(authState->isAuthenticated());
    EXPECT_EQ(readDeviceToken(), "device-abc");

    // Neither the header nor the AuthState survives the rebuild, so the token in the next request
    // can have come only from the file in the data folder.
    rebuild();
    signInWith();
    EXPECT_EQ(lastBody(kLoginPath),
              (json{{"email", kEmail}, {"password", kPassword}, {"device_token", "device-abc"}}));
    // The login call is public: even after an earlier completed sign-in it must not carry the
    // header that private calls use for the account's token.
    EXPECT_FALSE(requestsTo(kLoginPath).back().hasHeader("QUORVEX_GAMES"));
}

// Walks the whole step on one header. The cooldown runs from entering the step and again from each
// accepted resend, while a refused one leaves it alone.
TEST_F(HeaderTest, EmailCodeStepWithCooldownAndConfirmation) {
    server.respond("POST", kLoginPath, ok({{"otp_required", true}}));
    signInWith();
    ASSERT_EQ(header->signInStep(), SignInStep::EmailCode);
    EXPECT_TRUE(harness.shows("Enter the code sent to ada@example.org"));
    // The fake clock has not moved since the code step appeared, so this is the start of the first
    // cooldown.
    const auto enteredAt = fakeNow;

    // Disabled for 30 seconds after the code was sent.
    server.respond("POST", kResendPath, ok(json::object()));
    fakeNow = enteredAt + 29s;
    EXPECT_FALSE(pressSends("Send another code", kResendPath));
    // Accepted 31 seconds in, this resend starts a new cooldown that ends at 61. The press at 60
    // is therefore 29 seconds into it and sends nothing, and the one at 61, exactly 30 seconds in,
    // is allowed.
    fakeNow = enteredAt + 31s;
    EXPECT_TRUE(pressSends("Send another code", kResendPath));
    EXPECT_EQ(lastBody(kResendPath), (json{{"email", kEmail}}));
    fakeNow = enteredAt + 60s;
    EXPECT_FALSE(pressSends("Send another code", kResendPath));

    // A refused resend shows its message (or the default) and does not restart the cooldown.
    server.respond("POST", kResendPath, failure(429, 4290, "Slow down."));
    fakeNow = enteredAt + 61s;
    EXPECT_TRUE(pressSends("Send another code", kResendPath));
    EXPECT_TRUE(harness.shows("Slow down."));
    server.respond("POST", kResendPath, failureWithoutError());
    // One second after the refused resend. Had the refusal restarted the cooldown, this press
    // would send nothing.
    fakeNow = enteredAt + 62s;
    EXPECT_TRUE(pressSends("Send another code", kResendPath));
    EXPECT_TRUE(harness.shows("Wait 30 seconds before sending another code"));

    // Wrong code, a success without token, then the right one; the field is
    // empty after every press.
    server.respond("POST", kCodePath, failure(400, 4000, "That code has expired."));
    // Differs from kCode, so expectSecretsWiped() does not look for it and it gets its own check
    // below.
    enterCodeAndConfirm("000000");
    EXPECT_TRUE(harness.shows("That code has expired."));
    EXPECT_EQ(header->signInStep(), SignInStep::EmailCode);
    expectSecretsWiped();
    EXPECT_FALSE(guiHoldsText("000000"));

    // A success without a token does not complete the sign-in and reads to the user like a wrong
    // code.
    server.respond("POST", kCodePath, ok(json::object()));
    enterCodeAndConfirm();
    EXPECT_TRUE(harness.shows("Invalid code"));
    expectSecretsWiped();

    server.respond("POST", kCodePath, failureWithoutError());
    enterCodeAndConfirm();
    EXPECT_TRUE(harness.shows("Invalid code"));

    server.respond("POST", kCodePath, ok({{"token", "jwt-code"}, {"display_name", "Ada"}}));
    enterCodeAndConfirm();
    // The address comes from the credentials step; the code step does not ask for it again.
    EXPECT_EQ(lastBody(kCodePath), (json{{"code", kCode}, {"email", kEmail}}));
    EXPECT_TRUE(authState->isAuthenticated());
    EXPECT_FALSE(header->isSignInOpen());
    expectSecretsWiped();
}

// The enrollment token from the login answer identifies the attempt: it has to go along with each
// request for an e-mailed code and with the final confirmation, in place of the e-mail address.
TEST_F(HeaderTest, AuthenticatorStepCanHaveACodeEmailedInstead) {
    server.respond("POST", kLoginPath, ok({{"totp_required", true}, {"enrollment_token", "enroll-1"}}));
    signInWith();
    ASSERT_EQ(header->signInStep(), SignInStep::AuthenticatorCode);
    EXPECT_TRUE(harness.hasItem("Email me a code instead"));
    EXPECT_FALSE(harness.shows("We emailed a code to"));

    // A refused request keeps the label and the step.
    server.respond("POST", kTotpEmailPath, failureWithoutError());
    EXPECT_TRUE(pressSends("Email me a code instead", kTotpEmailPath));
    EXPECT_TRUE(harness.shows("Could not email a code. Try again in 30 seconds"));
    EXPECT_TRUE(harness.hasItem("Email me a code instead"));
    EXPECT_EQ(lastBody(kTotpEmailPath), (json{{"enrollment_token", "enroll-1"}}));

    // Always enabled until a code has been e-mailed.
    server.respond("POST", kTotpEmailPath, ok({{"email", "a***@example.org"}}));
    // The clock also stood still during the refused press, so the accepted one right after it
    // shows that no cooldown applies before a first code has gone out.
    const auto sentAt = fakeNow;
    EXPECT_TRUE(pressSends("Email me a code instead", kTotpEmailPath));
    EXPECT_TRUE(harness.shows(
        "We emailed a code to a***@example.org. Enter it here; your authenticator code still works too."))
        << harness.text();
    // A success clears the error left by the refused request.
    EXPECT_FALSE(harness.shows("Could not email"));
    ASSERT_TRUE(harness.hasItem("Email another code"));
    EXPECT_EQ(header->signInStep(), SignInStep::AuthenticatorCode);

    // Once a code has been sent, the renamed button is under the cooldown: blocked at 29 seconds,
    // allowed at exactly 30.
    fakeNow = sentAt + 29s;
    EXPECT_FALSE(pressSends("Email another code", kTotpEmailPath));
    fakeNow = sentAt + 30s;
    server.respond("POST", kTotpEmailPath, ok(json::object()));  // no address: the typed one
    EXPECT_TRUE(pressSends("Email another code", kTotpEmailPath));
    EXPECT_TRUE(harness.shows("We emailed a code to ada@example.org."));

    server.respond("POST", kTotpPath, failure(400, 4001, "Code not accepted."));
    enterCodeAndConfirm();
    EXPECT_TRUE(harness.shows("Code not accepted."));
    expectSecretsWiped();

    server.respond("POST", kTotpPath, ok({{"token", "jwt-totp"}, {"display_name", "Ada"}}));
    // A recovery code goes through the same field and path as an authenticator code, and is sent
    // as typed even though it is not numeric.
    enterCodeAndConfirm("RECOVERY-1234");
    EXPECT_EQ(lastBody(kTotpPath), (json{{"code", "RECOVERY-1234"}, {"enrollment_token", "enroll-1"}}));
    EXPECT_TRUE(authState->isAuthenticated());
    expectSecretsWiped();
    // Not one of the secrets the helper searches for, so it is looked for separately.
    EXPECT_FALSE(guiHoldsText("RECOVERY-1234"));
}

// A gate arrives with a token, yet the user must not count as signed in: the dialog explains the
// missing step, opens the finishing page and stores the device token.
TEST_F(HeaderTest, GatesExplainThemselvesAndOpenThePortal) {
    struct Case {
        const char* gate;
        std::string message;
    };
    // The last case is a gate name the client has no text for; it has to get the general message
    // instead of an empty dialog or a sign-in.
    const std::vector<Case> cases = {
        {"legal_required", "The Terms of Service or Privacy Policy changed. Review and accept them on " +
                               portal() + " to keep using your account."},
        {"setup_required",
         "Your account isn't set up yet. Choose a username and password on " + portal() + "."},
        {"authenticator_choice_required",
         "Choose whether to protect your account with an authenticator app, or skip it, on " + portal() +
             "."},
        {"something_new", "Your account needs one more step on " + portal() + "."},
    };
    // The fake browser's list runs on across the cases, so the expected number of URLs grows by
    // one with each launch.
    std::size_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gate);
        // The device token differs per gate, so each round also proves that the file of the
        // previous one was overwritten.
        server.respond(
            "POST", kLoginPath,
            ok({{"token", "jwt-g"}, {"gate", c.gate}, {"device_token", std::string("dev-") + c.gate}}));
        rebuild();
        signInWith();
        ASSERT_EQ(header->signInStep(), SignInStep::Gate);
        EXPECT_FALSE(authState->isAuthenticated());
        EXPECT_TRUE(harness.shows(c.message)) << harness.text();
        EXPECT_TRUE(harness.shows("We opened " + portal() +
                                  " in your browser. Finish there, then sign in here again."));
        EXPECT_EQ(readDeviceToken(), std::string("dev-") + c.gate);
        expectSecretsWiped();
        // Waits for the count to be reached, with a five second limit, before back() is read;
        // otherwise the last URL could still be that of the previous case.
        ASSERT_TRUE(browser.waitForUrls(++opened, std::chrono::seconds(5)));
        EXPECT_EQ(browser.openedUrls().back(), finishPage());
    }

    // The portal button opens the page again; "Sign in again" starts over.
    ASSERT_TRUE(harness.click("Open " + portal()));
    ASSERT_TRUE(browser.waitForUrls(++opened, std::chrono::seconds(5)));
    EXPECT_EQ(browser.openedUrls().back(), finishPage());
    ASSERT_TRUE(harness.click("Sign in again"));
    harness.frame();
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);
    EXPECT_FALSE(harness.shows("Your account needs one more step"));
    EXPECT_TRUE(harness.hasItem("Password"));
}

// Covers the ways out of the dialog that send no request, where the wipe cannot come from sending.
TEST_F(HeaderTest, SecretsAreWipedOnCancelAndOnTheCloseButton) {
    // Typed but never sent: "Cancel".
    openDialog();
    enterCredentials(kEmail, kPassword);
    // Shows that the check can fail at all: with a password typed, the buffers are not empty.
    EXPECT_FALSE(header->secretBuffersWiped());
    ASSERT_TRUE(harness.click("Cancel"));
    expectSecretsWiped();

    // The title bar's close button at step EmailCode, then "Login" starts over.
    server.respond("POST", kLoginPath, ok({{"otp_required", true}}));
    signInWith();
    ASSERT_EQ(header->signInStep(), SignInStep::EmailCode);
    ASSERT_TRUE(harness.type("Code", kCode, false));
    EXPECT_FALSE(header->secretBuffersWiped());
    // The close button has no label to click by. ImGui derives its ID from "#CLOSE" within the
    // window, so the same ID is computed here and searched for among the recorded items.
    ImGuiWindow* dialog = ImGui::FindWindowByName("Sign in");
    ASSERT_NE(dialog, nullptr);
    const ImGuiID closeId = dialog->GetID("#CLOSE");
    const UiItem* close = nullptr;
    for (const UiItem& item : harness.items()) {
        if (item.id == closeId) {
            close = &item;
        }
    }
    ASSERT_NE(close, nullptr);
    harness.clickAt(close->center());
    EXPECT_FALSE(header->isSignInOpen());
    EXPECT_EQ(header->signInStep(), SignInStep::EmailCode);  // kept until "Login"
    expectSecretsWiped();

    // Although the step was still EmailCode, "Login" goes back to the credentials and does not
    // resume the old attempt.
    openDialog();
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);
    EXPECT_TRUE(harness.hasItem("Password"));
}

TEST_F(HeaderTest, EnterInThePasswordOrCodeFieldDoesWhatTheMainButtonDoes) {
    server.respond("POST", kLoginPath, ok({{"otp_required", true}}));
    openDialog();
    ASSERT_TRUE(harness.type("Email", kEmail, false));
    // True makes the helper press Enter after the text; no button is clicked in this test.
    ASSERT_TRUE(harness.type("Password", kPassword, true));
    settle();
    // Exactly one request: Enter must not submit a second time in a later frame.
    ASSERT_EQ(requestsTo(kLoginPath).size(), 1u);
    EXPECT_EQ(lastBody(kLoginPath), (json{{"email", kEmail}, {"password", kPassword}}));
    ASSERT_EQ(header->signInStep(), SignInStep::EmailCode);
    expectSecretsWiped();

    server.respond("POST", kCodePath, ok({{"token", "jwt-enter"}, {"display_name", "Ada"}}));
    ASSERT_TRUE(harness.type("Code", kCode, true));
    settle();
    EXPECT_EQ(lastBody(kCodePath), (json{{"code", kCode}, {"email", kEmail}}));
    EXPECT_TRUE(authState->isAuthenticated());
    expectSecretsWiped();
}

// The request runs off the GUI thread, so frames go on. The first "Cancel" belongs to the request
// and keeps the form; with none running, "Cancel" closes the dialog.
TEST_F(HeaderTest, WhileARequestRunsTheDialogDrawsAndCancelGivesItUp) {
    ScriptedResponse held = ok({{"token", "jwt-late"}, {"display_name", "Ada"}});
    // The server keeps this answer back until release(), which makes the busy state last as long
    // as the test needs it.
    held.hold = true;
    server.respond("POST", kLoginPath, held);
    openDialog();
    enterCredentials(kEmail, kPassword);
    ASSERT_TRUE(harness.click("Sign in", 1));
    // Makes sure the request has reached the server before the frames below are judged, so that
    // the later release really sends a late answer.
    ASSERT_TRUE(server.waitForHeld(1));

    // Frames go on while the answer is held: the busy line, and buttons that do nothing.
    harness.frame(3);
    EXPECT_TRUE(header->isSignInBusy());
    EXPECT_TRUE(harness.shows("Signing in...")) << harness.text();
    ASSERT_TRUE(harness.click("Sign in", 1));
    ASSERT_TRUE(harness.click("Sign in with browser"));
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);
    // The typed password is already gone while the request is still running, not just after its
    // answer.
    expectSecretsWiped();

    // "Cancel" gives the request up and stays at the form; the late answer is dropped.
    ASSERT_TRUE(harness.click("Cancel"));
    harness.frame();
    EXPECT_TRUE(header->isSignInOpen());
    EXPECT_FALSE(header->isSignInBusy());
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);
    EXPECT_FALSE(harness.shows("Signing in..."));
    server.release();
    // The abandoned request has to finish first. Otherwise the frames below could pass merely
    // because the late token had not arrived yet.
    header->waitForSignInThreadsForTesting();
    harness.frame(2);
    EXPECT_FALSE(authState->isAuthenticated());
    EXPECT_EQ(server.requestCount(), 1u);  // the disabled buttons sent nothing

    // The form works again, and a second "Cancel" closes it.
    server.respond("POST", kLoginPath, ok({{"otp_required", true}}));
    // Both fields are typed again, since the password was wiped when the first request was sent.
    enterCredentials(kEmail, kPassword);
    ASSERT_TRUE(harness.click("Sign in", 1));
    settle();
    EXPECT_EQ(header->signInStep(), SignInStep::EmailCode);
    ASSERT_TRUE(harness.click("Cancel"));
    EXPECT_FALSE(header->isSignInOpen());
}

TEST_F(HeaderTest, EscapeWhileTheRequestRunsDropsTheAnswerOnItsWay) {
    ScriptedResponse held = ok({{"token", "jwt-late"}, {"display_name", "Ada"}});
    held.hold = true;
    server.respond("POST", kLoginPath, held);

    // Escape while the request runs gives the request up; the form stays.
    openDialog();
    enterCredentials(kEmail, kPassword);
    ASSERT_TRUE(harness.click("Sign in", 1));
    ASSERT_TRUE(server.waitForHeld(1));
    // Escape has the same two meanings as "Cancel": while a request runs it gives that up and
    // leaves the form open.
    harness.pressKey(ImGuiKey_Escape);
    harness.frame();
    EXPECT_FALSE(header->isSignInBusy());
    EXPECT_TRUE(header->isSignInOpen());
    server.release();
    // After this wait the late token has had its chance to be applied, so the signed-out state
    // below is conclusive.
    header->waitForSignInThreadsForTesting();
    harness.frame(2);
    EXPECT_FALSE(authState->isAuthenticated());
    EXPECT_TRUE(harness.hasItem("Password"));
}

// A token that cannot be put into a JSON body as one line of text must not stop the sign-in; it is
// left out and a warning is logged.
TEST_F(HeaderTest, UnreadableDeviceTokenFileIsLeftOutWithAWarning) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The bytes cover distinct ways to break UTF-8: \xc0\xaf is an overlong slash, \xed\xa0\x80
    // encodes the surrogate U+D800, and \xe2\x82 lacks its third byte. The last three are valid
    // text and are refused for their lines or their length, 20000 characters.
    const std::vector<Case> cases = {
        {"not UTF-8", "dev\xff\xfe-token"},      {"a lone continuation byte", "dev\x80"},
        {"an overlong form", "dev\xc0\xaf"},     {"a surrogate", "dev\xed\xa0\x80"},
        {"a cut sequence", "dev\xe2\x82"},       {"two lines", "device-abc\nsecond line"},
        {"an empty first line", "\ndevice-abc"}, {"far too long", std::string(20000, 'a')},
    };
    server.respond("POST", kLoginPath, ok({{"otp_required", true}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeDeviceTokenFile(c.content);
        rebuild();
        // Starts after the rebuild, so the warning it catches comes from the sign-in: the file is
        // read then, not when the header is built.
        LogCapture log;
        signInWith();
        // The sign-in goes on, without the token.
        EXPECT_EQ(lastBody(kLoginPath), (json{{"email", kEmail}, {"password", kPassword}}));
        EXPECT_EQ(header->signInStep(), SignInStep::EmailCode);
        expectSecretsWiped();
        EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_WARN,
                                 "readDeviceToken: the device token file is not a single line of UTF-8 "
                                 "text; signing in without it"))
            << log.dump();
    }

    // A token with a final line ending, as an editor saves it, is still read.
    writeDeviceTokenFile("device-abc \r\n");
    // The space before the line ending is trimmed as well: "device-abc \r\n" is sent as
    // "device-abc".
    rebuild();
    signInWith();
    EXPECT_EQ(lastBody(kLoginPath),
              (json{{"email", kEmail}, {"password", kPassword}, {"device_token", "device-abc"}}));
}

// The dialog is modal: the page behind it is dimmed, a click there reaches
// nothing and leaves the dialog in front with the keyboard in its field;
// Escape closes it without the page seeing the key.
TEST_F(HeaderTest, TheDialogStaysInFrontAndThePageTakesNoClickWhileItIsOpen) {
    // A page below the bar, as the application draws one, with a button.
    int pageClicks = 0;
    // Counts what the page would have acted on. Both counters must stay at 0 while the dialog is
    // open.
    int pageEscapes = 0;
    harness.drive([&](float) {
        // The header is drawn first, so it can take a key before the page asks for it in the same
        // frame.
        header->render("Games", 1280, 800);
        ImGui::SetNextWindowPos(ImVec2(0.0f, Header::barHeight()));
        ImGui::SetNextWindowSize(ImVec2(1280.0f, 800.0f - Header::barHeight()));
        ImGui::Begin("Page", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
        // At (50, 680) with a size of 200 by 60, the button's centre is (150, 710), the point
        // clicked below; it lies well away from the dialog in the middle of the window.
        ImGui::SetCursorScreenPos(ImVec2(50.0f, 680.0f));
        if (ImGui::Button("Page button", ImVec2(200.0f, 60.0f))) {
            ++pageClicks;
        }
        // The key query is not tied to the focused window, so the page would count Escape if the
        // dialog left it for others. False ignores key repeats.
        if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) {
            ++pageEscapes;
        }
        ImGui::End();
    });
    // ImGui keeps its windows from back to front, so the search runs from the end. Inactive
    // windows remain in the list and have to be skipped.
    const auto frontWindow = [] {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        for (int i = g.Windows.Size - 1; i >= 0; --i) {
            if (g.Windows[i]->Active) {
                return std::string(g.Windows[i]->Name);
            }
        }
        return std::string();
    };
    // Compares with the active item, the one that receives typed text, which is stricter than the
    // window merely being in front.
    const auto emailFocused = [this] {
        const UiItem* email = harness.findItem("Email");
        return email != nullptr && ImGui::GetCurrentContext()->ActiveId == email->id;
    };

    openDialog();
    EXPECT_EQ(frontWindow(), "Sign in");
    EXPECT_TRUE(emailFocused());
    // Opens centred and opaque.
    ImGuiWindow* dialog = ImGui::FindWindowByName("Sign in");
    ASSERT_NE(dialog, nullptr);
    // The centre of the 1280 by 800 display is (640, 400); one pixel of tolerance allows for
    // rounding of position and size.
    EXPECT_NEAR(dialog->Pos.x + dialog->Size.x * 0.5f, 640.0f, 1.0f);
    EXPECT_NEAR(dialog->Pos.y + dialog->Size.y * 0.5f, 400.0f, 1.0f);
    // The window's background is its first shape; the style's own is see-through.
    ASSERT_LT(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w, 1.0f);
    ASSERT_FALSE(dialog->DrawList->VtxBuffer.empty());
    // Extracts the alpha byte of the packed vertex colour; 255 is opaque. The assertion on the
    // style above matters, because with an opaque default this would prove nothing about the
    // dialog.
    EXPECT_EQ((dialog->DrawList->VtxBuffer[0].col >> IM_COL32_A_SHIFT) & 0xFF, 255u);
    EXPECT_NE(ImGui::GetTopMostAndVisiblePopupModal(), nullptr) << "the page behind is not dimmed";

    // A click on the page's button reaches nothing; the dialog stays in front.
    harness.clickAt(ImVec2(150.0f, 710.0f));
    harness.frame();
    EXPECT_EQ(pageClicks, 0);
    EXPECT_EQ(frontWindow(), "Sign in");
    EXPECT_TRUE(header->isSignInOpen());

    // Typing reaches the field without another click.
    ImGui::GetIO().AddInputCharactersUTF8("typed@example.org");
    // The characters went into ImGui's input queue without a click, so they can show up only if
    // the field still has the keyboard after the click on the page.
    harness.frame(2);
    EXPECT_TRUE(harness.shows("typed@example.org")) << harness.text();

    // Escape closes the dialog; the page does not take it as its own.
    harness.pressKey(ImGuiKey_Escape);
    harness.frame(2);
    EXPECT_FALSE(header->isSignInOpen());
    EXPECT_EQ(pageEscapes, 0);
    // The same click as before now reaches the button. This also shows that the earlier one was
    // aimed correctly and was stopped by the open dialog.
    harness.clickAt(ImVec2(150.0f, 710.0f));
    harness.frame();
    EXPECT_EQ(pageClicks, 1);
}

// Follows the sync after a sign-in: read the settings, and if no zone is set send the local one,
// or the server's suggestion when the local one is unusable, or nothing when neither will do.
TEST_F(HeaderTest, NewAccountGetsTheLocalZoneElseTheSuggestion) {
    struct Case {
        const char* name;
        ScriptedResponse settings;
        const char* local;
        const char* sent;  // "" for no update
    };
    const json base = {{"uid", "u1"}, {"email", kEmail}, {"setup_completed", true}};
    // Merges the extra members over a copy of the base account, so each case spells out just its
    // zone fields.
    const auto settingsWith = [&](const json& extra) {
        json data = base;
        data.update(extra);
        return ok(data);
    };
    // A null timezone and a missing one both count as unset. "GMT" is turned down from either
    // source while "UTC" is accepted, and refused settings lead to no update at all, even with a
    // good local zone.
    const std::vector<Case> cases = {
        {"zone already set", settingsWith({{"timezone", "America/Chicago"}}), "Europe/Berlin", ""},
        {"local zone", settingsWith({{"timezone", nullptr}, {"suggested_timezone", "Asia/Tokyo"}}),
         "Europe/Berlin", "Europe/Berlin"},
        {"suggestion when local unknown", settingsWith({{"suggested_timezone", "Asia/Tokyo"}}), "",
         "Asia/Tokyo"},
        {"suggestion when local malformed", settingsWith({{"suggested_timezone", "Asia/Tokyo"}}), "GMT",
         "Asia/Tokyo"},
        {"nothing usable", settingsWith({{"suggested_timezone", "GMT"}}), "", ""},
        {"utc", settingsWith(json::object()), "UTC", "UTC"},
        {"settings refused", failure(401, 4001, "Unauthorized"), "Europe/Berlin", ""},
    };
    server.respond("POST", kLoginPath, ok({{"token", "jwt-tz"}, {"display_name", "Ada"}}));
    server.respond("POST", kTimezonePath, ok({{"timezone", "ignored"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond("GET", kSettingsPath, c.settings);
        // The requests of the previous case would otherwise spoil the exact counts below.
        server.clearRequests();
        localZone = c.local;
        rebuild();
        signInWith();
        EXPECT_TRUE(authState->isAuthenticated());  // whatever the sync did
        header->waitForSignInThreadsForTesting();   // the sync runs on a thread of its own
        const auto settingsRequests = requestsTo(kSettingsPath);
        ASSERT_EQ(settingsRequests.size(), 1u);
        // The private calls carry the token of the sign-in just completed, in this header.
        EXPECT_EQ(settingsRequests[0].header("QUORVEX_GAMES"), "jwt-tz");
        const auto updates = requestsTo(kTimezonePath);
        if (std::strlen(c.sent) == 0) {
            // Conclusive only because the sync thread was waited for above; an update still on its
            // way would look like none.
            EXPECT_TRUE(updates.empty());
        } else {
            ASSERT_EQ(updates.size(), 1u);
            EXPECT_EQ(json::parse(updates[0].body), (json{{"timezone", c.sent}}));
            EXPECT_EQ(updates[0].header("QUORVEX_GAMES"), "jwt-tz");
        }
    }
}

// The form must open and accept input without a client, and report the problem when "Sign in" is
// pressed.
TEST_F(HeaderTest, WithoutHttpClientOnlySignInReportsIt) {
    // Everything but the auth state is null here, so drawing the bar and the dialog must not
    // depend on the other collaborators.
    header = std::make_unique<Header>(authState, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    harness.drive([this](float) { header->render("Games", 1280, 800); });
    signInWith();
    EXPECT_TRUE(harness.shows("Sign-in is unavailable right now"));
    EXPECT_EQ(server.requestCount(), 0u);
    // Nothing was sent, so nothing was copied: the password stays until the
    // dialog closes.
    ASSERT_TRUE(harness.click("Cancel"));
    expectSecretsWiped();
}

TEST_F(HeaderTest, TheLogOfAWholeSignInHoldsNoSecret) {
    // Created before the first request, so it covers the password step, the code step and the time
    // zone sync.
    LogCapture log;
    // The scripted secrets are distinctive strings, so a hit in the log can be traced to the value
    // that leaked.
    server.respond("POST", kLoginPath, ok({{"totp_required", true}, {"enrollment_token", "enroll-secret"}}));
    server.respond(
        "POST", kTotpPath,
        ok({{"token", "jwt-secret-token"}, {"device_token", "device-secret"}, {"display_name", "Ada"}}));
    server.respond("GET", kSettingsPath, ok({{"uid", "u"}, {"email", kEmail}, {"setup_completed", true}}));
    server.respond("POST", kTimezonePath, ok(json::object()));
    // With a local zone and no zone in the settings, the sync goes on to its update, which brings
    // that second private request into the captured log too.
    localZone = "Europe/Berlin";
    signInWith();
    enterCodeAndConfirm();
    ASSERT_TRUE(authState->isAuthenticated());
    header->waitForSignInThreadsForTesting();
    // Without this, a capture that recorded nothing would pass every check below.
    ASSERT_FALSE(log.texts().empty());
    for (const char* secret : {kPassword, kCode, "jwt-secret-token", "device-secret", "enroll-secret"}) {
        EXPECT_FALSE(log.mentions(secret)) << secret << "\n" << log.dump();
    }
}

TEST_F(HeaderTest, FailedBrowserSignInReturnsToCredentials) {
    // The worker makes the connection attempt; left stopped, as in the cancel test, the wait would
    // not end by itself.
    webSocketWorker->start();
    openDialog();
    ASSERT_TRUE(harness.click("Sign in with browser"));
    EXPECT_EQ(header->signInStep(), SignInStep::Browser);
    // Nothing listens on the channel's port: the connection fails.
    ASSERT_TRUE(harness.frameUntil([this] { return header->signInStep() == SignInStep::Credentials; }));
    harness.frame();
    EXPECT_TRUE(harness.shows("The browser sign-in did not complete. Try again.")) << harness.text();
    // The failure must leave the channel idle, so that a further browser sign-in can start from a
    // disconnected client.
    EXPECT_EQ(webSocketClient->getState(), network::WebSocketClient::State::Disconnected);
    webSocketWorker->stop();
}

TEST_F(HeaderTest, CancellingTheBrowserWaitDisconnects) {
    // Not started: the connect request stays pending, so the wait lasts.
    openDialog();
    ASSERT_TRUE(harness.click("Sign in with browser"));
    harness.frame();
    EXPECT_TRUE(harness.shows("Waiting for the browser sign-in..."));
    EXPECT_FALSE(harness.hasItem("Password"));
    // Starts right before "Cancel", so a disconnect found in it was caused by that click. The log
    // is the evidence because this channel was not connected in the first place.
    LogCapture log;
    ASSERT_TRUE(harness.click("Cancel"));
    EXPECT_FALSE(header->isSignInOpen());
    EXPECT_EQ(header->signInStep(), SignInStep::Closed);
    EXPECT_TRUE(log.mentions("WebSocketClient::disconnect")) << log.dump();

    // Escape while waiting closes the dialog and lets the channel go too.
    openDialog();
    ASSERT_TRUE(harness.click("Sign in with browser"));
    // Drops the lines of the first half, so its disconnect cannot stand in for the one Escape has
    // to cause.
    log.clear();
    harness.pressKey(ImGuiKey_Escape);
    harness.frame();
    EXPECT_FALSE(header->isSignInOpen());
    EXPECT_TRUE(log.mentions("WebSocketClient::disconnect")) << log.dump();
}

// Here the sign-in is completed by the channel and not by an HTTP answer: the draw callback puts
// the result into the AuthState, and the header has to notice it, close the dialog, disconnect and
// start the time zone sync.
TEST_F(HeaderTest, BrowserSignInClosesTheDialogAndLetsTheChannelGo) {
    // The greeting plays the whole exchange: connection id, the URL to open, and then the success
    // with token and profile, without waiting for a browser.
    WebSocketTestServer::Options options;
    options.greeting = {
        R"({"action":"conn_id","conn_id":"c-1"})",
        R"({"action":"login_url","login_url":"https://portal.test/signin?c=c-1"})",
        R"({"action":"login_success","jwt":"t.o.k","profile":{"display_name":"Ada","avatar":""}})",
    };
    WebSocketTestServer channelServer(options);
    auto channel = std::make_shared<network::WebSocketClient>(channelServer.url("ws"), "quorvex");
    // The host of the scripted login_url, which the test later expects to find in the fake
    // browser.
    channel->setPortalHost("portal.test");
    network::WebSocketWorker worker(channel);
    // Hands each message to the worker's inbox, from which the draw callback below takes it on the
    // GUI thread.
    channel->setOnMessage([&worker](const json& message) { worker.pushEvent(message); });
    header = std::make_unique<Header>(authState, nullptr, channel, &worker, nullptr, client, nullptr);
    // The account has no time zone yet: this sign-in sets it, as a password one does.
    header->setLocalTimeZoneForTesting([] { return std::string("Europe/Berlin"); });
    server.respond("GET", kSettingsPath,
                   ok({{"uid", "u1"}, {"email", kEmail}, {"setup_completed", true}, {"timezone", nullptr}}));
    server.respond("POST", kTimezonePath, ok({{"timezone", "ignored"}}));
    // The application's drain of the channel's inbox, then the bar.
    harness.drive([&](float) {
        network::WebSocketEvent event;
        // Emptied before the bar is drawn, so the header sees a sign-in in the same frame in which
        // its message is taken out.
        while (worker.pollEvent(event)) {
            if (event.message.value("action", "") == "login_success") {
                authState->setAuthenticated(auth::parseUserProfile(event.message),
                                            event.message.value("jwt", ""));
            }
        }
        header->render("Games", 1280, 800);
    });
    worker.start();
    harness.frame();

    openDialog();
    ASSERT_TRUE(harness.click("Sign in with browser"));
    ASSERT_TRUE(harness.frameUntil([this] { return authState->isAuthenticated(); }));
    harness.frame();
    EXPECT_FALSE(header->isSignInOpen());
    EXPECT_EQ(header->signInStep(), SignInStep::Closed);
    EXPECT_EQ(authState->getUserProfile().displayName, "Ada");
    ASSERT_TRUE(browser.waitForUrls(1, std::chrono::seconds(5)));
    EXPECT_EQ(browser.openedUrls()[0], "https://portal.test/signin?c=c-1");
    EXPECT_EQ(channel->getState(), network::WebSocketClient::State::Disconnected);
    EXPECT_TRUE(channelServer.waitForClosed(1, std::chrono::seconds(5)));
    // The sync starts with the sign-in and runs on its own thread, so its requests may be counted
    // only after this.
    header->waitForSignInThreadsForTesting();
    const auto updates = requestsTo(kTimezonePath);
    ASSERT_EQ(updates.size(), 1u) << "the browser sign-in left the time zone unset";
    EXPECT_EQ(json::parse(updates[0].body), (json{{"timezone", "Europe/Berlin"}}));
    // The token from the login_success message, which shows that the sync uses the browser
    // sign-in's own credentials.
    EXPECT_EQ(updates[0].header("QUORVEX_GAMES"), "t.o.k");
    // The worker is stopped while the channel, the server and the header are still there.
    worker.stop();
    header.reset();  // it points at this test's worker
}

// Two limits are at work: the channel's timeout, which a pong renews, and the header's limit of
// ten minutes from the start, which nothing extends.
TEST_F(HeaderTest, BrowserSignInWaitEndsTenMinutesAfterItsStartWhateverThePongs) {
    // The browser never finishes; the channel stays alive with pings and pongs.
    WebSocketTestServer::Options options;
    options.greeting = {
        R"({"action":"conn_id","conn_id":"c-1"})",
        R"({"action":"login_url","login_url":"https://portal.test/signin?c=c-1"})",
    };
    WebSocketTestServer channelServer(options);
    // One clock feeds both the channel and the header, so a single advance moves both limits
    // together.
    ManualClock clock;
    auto channel = std::make_shared<network::WebSocketClient>(channelServer.url("ws"), "quorvex");
    channel->setClock(clock.function());
    network::WebSocketWorker worker(channel);
    header = std::make_unique<Header>(authState, nullptr, channel, &worker, nullptr, client, nullptr);
    header->setClockForTesting(clock.function());
    worker.start();
    harness.frame();

    openDialog();
    ASSERT_TRUE(harness.click("Sign in with browser"));
    // The clock must not move before the channel has reached its long wait; otherwise the advance
    // would hit the connection phase.
    ASSERT_TRUE(harness.frameUntil(
        [&] { return channel->getState() == network::WebSocketClient::State::WaitingForOAuthResult; }));
    // Half way a ping is answered: the channel's own timeout starts again.
    clock.advance(std::chrono::minutes(5));
    // Waits for the ping to arrive at the server, the proof that the channel handled the five
    // minute jump as a keep-alive and is still connected.
    ASSERT_TRUE(harness.frameUntil([&] {
        const auto received = channelServer.received();
        return std::find(received.begin(), received.end(), R"({"action":"ping"})") != received.end();
    }));
    harness.frame(2);
    EXPECT_EQ(header->signInStep(), SignInStep::Browser);

    // Brings the total to 9 minutes 59 seconds, the last second in which the wait must go on. The
    // next advance makes it exactly ten minutes and ends it.
    clock.advance(std::chrono::minutes(5) - std::chrono::seconds(1));
    harness.frame(2);
    EXPECT_EQ(header->signInStep(), SignInStep::Browser);
    EXPECT_TRUE(harness.shows("Waiting for the browser sign-in..."));

    clock.advance(std::chrono::seconds(1));
    harness.frame(2);
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);
    EXPECT_TRUE(harness.shows("The browser sign-in timed out")) << harness.text();
    // The timeout must also close the connection on the server's side, not merely change what the
    // dialog shows.
    EXPECT_TRUE(channelServer.waitForClosed(1, std::chrono::seconds(5)));
    worker.stop();
    header.reset();  // it points at this test's worker
}

}  // namespace

// The fields are disabled while a request runs; its answer gives the keyboard
// to the field to fill next, so that typing goes on without a click: the
// password after a wrong one, the code when the code step appears; and the
// same after signing out and in again.
TEST_F(HeaderTest, TheAnswerGivesTheKeyboardToTheFieldToFillNext) {
    // Names the field that has the keyboard, or "none", so a failed check says where the focus
    // went instead.
    const auto activeField = [this] {
        for (const char* label : {"Email", "Password", "Code"}) {
            const UiItem* item = harness.findItem(label);
            if (item != nullptr && ImGui::GetCurrentContext()->ActiveId == item->id) {
                return std::string(label);
            }
        }
        return std::string("none");
    };
    // Types as a keyboard does, into whatever has the keyboard, then Enter.
    const auto typeAndEnter = [this](const std::string& text) {
        // No field is named here, so the text lands wherever the focus is; a wrong focus then
        // shows up in the request body.
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        harness.frame();
        harness.pressKey(ImGuiKey_Enter);
        settle();
    };
    // The second round uses the same header after a logout, so focus state left over from the
    // first sign-in would show.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first sign-in" : "after signing out");
        server.respond("POST", kLoginPath,
                       failure(401, 4010, "The e-mail address or password is not correct."));
        openDialog();
        harness.frame();
        EXPECT_EQ(activeField(), "Email");
        if (round == 0) {  // the address stays for the next sign-in
            ASSERT_TRUE(harness.type("Email", kEmail, false));
        }
        ASSERT_TRUE(harness.type("Password", "wrong", true));
        settle();
        harness.frame(2);
        EXPECT_EQ(activeField(), "Password");

        server.respond("POST", kLoginPath, ok({{"otp_required", true}}));
        typeAndEnter(kPassword);
        // Just the new password, without the "wrong" typed before it: the refused attempt emptied
        // the field and the focus returned to it.
        EXPECT_EQ(lastBody(kLoginPath), (json{{"email", kEmail}, {"password", kPassword}}));
        ASSERT_EQ(header->signInStep(), SignInStep::EmailCode);
        harness.frame(2);
        EXPECT_EQ(activeField(), "Code");

        server.respond("POST", kCodePath, ok({{"token", "jwt-next"}, {"display_name", "Ada"}}));
        typeAndEnter(kCode);
        EXPECT_TRUE(authState->isAuthenticated());
        // Brings back the bar's "Login" button, which the next round needs to open the dialog.
        authState->logout();
        harness.frame(2);
    }
}

// An error on the dialog is drawn in the error colour; one too long for the
// dialog wraps and scrolls in its own lines, and the form stays in view.
TEST_F(HeaderTest, ErrorsShowInTheErrorColourAndALongOneKeepsTheFormInView) {
    struct Case {
        const char* name;
        std::string message;
    };
    // Sixty repeats of a 45 character sentence give 2700 characters, far more than the dialog can
    // show at once.
    std::string longMessage;
    for (int i = 0; i < 60; ++i) {
        longMessage += "The service could not sign you in this time. ";
    }
    const std::vector<Case> cases = {{"short", "The e-mail address or password is not correct."},
                                     {"long", longMessage}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.respond("POST", kLoginPath, failure(401, 4010, c.message));
        signInWith(kEmail, "wrong");
        harness.frame();
        ImGuiWindow* dialog = ImGui::FindWindowByName("Sign in");
        ASSERT_NE(dialog, nullptr);
        // Packed into the form vertex colours have, so it can be compared with what was drawn.
        const ImU32 red = ImGui::ColorConvertFloat4ToU32(errorColour());
        bool coloured = boundsOfColour(dialog->Name, red).has_value();
        // A child window has a draw list of its own, so an error drawn in a scrolling child would
        // be missed by looking at the dialog alone.
        for (ImGuiWindow* child : dialog->DC.ChildWindows) {
            coloured = coloured || boundsOfColour(child->Name, red).has_value();
        }
        EXPECT_TRUE(coloured) << "the error is not in the error colour";
        const UiItem* button = harness.findItem("Sign in", 1);
        ASSERT_NE(button, nullptr);
        // Compares the button's lower edge with the dialog's, since a long error above it could
        // push it below the visible part.
        EXPECT_LE(button->maxY, dialog->Pos.y + dialog->Size.y) << "the form is pushed out of view";
        // Closes the dialog so that the next case can start with "Login" on the same header.
        ASSERT_TRUE(harness.click("Cancel"));
        harness.frame();
    }
}
