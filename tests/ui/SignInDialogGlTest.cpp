// The sign-in dialog in a real GL context with the application's text system,
// driven from the keyboard against a loopback HTTPS server: the service's
// error, the address the code went to, the gate's message and the portal's
// host are drawn shaped and wrapped, in any script.
#include "app/ImGuiLayer.h"
#include "auth/AuthState.h"
#include "auth/SignInFlow.h"
#include "network/HttpClient.h"
#include "support/FakeBrowser.h"
#include "support/TempDataHome.h"
#include "support/TestHttpsServer.h"
#include "text/TextDraw.h"
#include "text/TextSystem.h"
#include "ui/PageFrame.h"
#include "ui/SignInDialog.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "support/GlTestContext.h"
#include "support/LogCapture.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using nlohmann::json;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

ScriptedResponse answer(int status, const json& body) {
    ScriptedResponse response;
    response.status = status;
    response.body = body.dump();
    return response;
}

struct UiBox {
    float left = 0, top = 0, right = 0, bottom = 0;
};

class SignInDialogGlTest : public ::testing::Test {
protected:
    // Where the dialog's layout record last put a control.
    UiBox controlBox(const std::string& name) const {
        UiBox box;
        for (const std::string& line : log.texts()) {
            const std::size_t at = line.find(" " + name + " ");
            if (line.rfind("LayoutRecord: SignInDialog:", 0) != 0 || at == std::string::npos) {
                continue;
            }
            int left = 0, top = 0, right = 0, bottom = 0;
            if (std::sscanf(line.c_str() + at + name.size() + 2, "%d,%d-%d,%d", &left, &top, &right,
                            &bottom) == 4) {
                box = UiBox{static_cast<float>(left), static_cast<float>(top), static_cast<float>(right),
                            static_cast<float>(bottom)};
            }
        }
        return box;
    }

    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        ASSERT_TRUE(layer.initialize(gl.getWindow(), gl.getContext()));
        system = text::TextSystem::current();
        ASSERT_NE(system, nullptr);
        client->setTestOptions({TestHttpsServer::caBundle()});
    }

    void TearDown() override {
        dialog.reset();
        flow.reset();
        layer.shutdown();
    }

    void frames(int count) {
        for (int i = 0; i < count || layer.holdsInput(); ++i) {
            layer.beginFrame();
            dialog->render(false);
            layer.endFrame();
        }
    }

    // Frames until the request the keys started has its answer drawn.
    void settle() {
        flow->waitForThreadsForTesting();
        frames(3);
        ASSERT_FALSE(flow->busy());
    }

    void typeText(const std::string& text) {
        SDL_Event event{};
        event.text.type = SDL_EVENT_TEXT_INPUT;
        event.text.windowID = SDL_GetWindowID(gl.getWindow());
        event.text.text = text.c_str();
        layer.processEvent(&event);
        frames(2);
    }

    void pressKey(SDL_Keycode key, SDL_Scancode scancode) {
        SDL_Event event{};
        event.key.type = SDL_EVENT_KEY_DOWN;
        event.key.windowID = SDL_GetWindowID(gl.getWindow());
        event.key.key = key;
        event.key.scancode = scancode;
        event.key.down = true;
        layer.processEvent(&event);
        event.key.type = SDL_EVENT_KEY_UP;
        event.key.down = false;
        layer.processEvent(&event);
        frames(2);
    }

    // The text was laid out by the text system, wholly from glyphs its faces
    // have, and drawn inside the dialog.
    void expectShaped(const std::string& text, std::size_t atLeastLines = 1) {
        SCOPED_TRACE(text);
        const text::TextLayout* layout = system->keptLayout(text);
        ASSERT_NE(layout, nullptr) << "went through the text system";
        ASSERT_FALSE(layout->glyphs.empty());
        for (const text::PlacedGlyph& glyph : layout->glyphs) {
            EXPECT_NE(glyph.id, 0u) << "no .notdef box at byte " << glyph.cluster;
        }
        EXPECT_GE(layout->lines.size(), atLeastLines) << "wrapped at the dialog's width";
        ImGuiWindow* window = ImGui::FindWindowByName("Sign in");
        ASSERT_NE(window, nullptr);
        EXPECT_LE(layout->width, window->Size.x) << "inside the dialog";
    }

    LogCapture log;         // the dialog's layout record says where its fields are
    TempDataHome dataHome;  // the device token a gate leaves
    FakeBrowser browser;    // the gate opens the portal
    GlTestContext gl{800, 600};
    ImGuiLayer layer;
    text::TextSystem* system = nullptr;
    TestHttpsServer server;
    std::shared_ptr<network::HttpClient> client = std::make_shared<network::HttpClient>(server.baseUrl());
    std::shared_ptr<auth::AuthState> authState = std::make_shared<auth::AuthState>();
    std::unique_ptr<auth::SignInFlow> flow =
        std::make_unique<auth::SignInFlow>(authState, client, nullptr, nullptr);
    std::unique_ptr<SignInDialog> dialog = std::make_unique<SignInDialog>(*flow);
};

TEST_F(SignInDialogGlTest, ServiceTextsAreShapedInEveryScript) {
    // Arabic with a Latin number, Hebrew; a Thai address; a Japanese host.
    const std::string error =
        "كلمة المرور غير صحيحة. حاول مرة أخرى بعد 30 ثانية، أو اطلب رمزًا جديدًا عبر البريد. "
        "הסיסמה שגויה.";
    const std::string email = "สมชาย@ตัวอย่าง.ไทย";
    const std::string host = "ポータル.例え.jp";
    flow->setPortalHost(host);
    server.respondSequence(
        "POST", "/api/v1/public/login/email",
        {answer(401, {{"success", false}, {"error", {{"code", 4010}, {"message", error}}}}),
         answer(200, {{"success", true}, {"data", {{"otp_required", true}}}})});
    server.respond(
        "POST", "/api/v1/public/login/code",
        answer(200, {{"success", true}, {"data", {{"token", "jwt-1"}, {"gate", "legal_required"}}}}));

    dialog->open();
    frames(3);
    typeText(email);  // the e-mail field has the keyboard
    pressKey(SDLK_TAB, SDL_SCANCODE_TAB);
    typeText("secret");
    pressKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
    settle();
    ASSERT_EQ(flow->errorText(), error);
    frames(2);
    expectShaped(error, 2);
    // Right to left: the error's lines end at the right of the dialog's
    // content, where the fields end.
    {
        ImGuiWindow* window = ImGui::FindWindowByName("Sign in");
        ASSERT_NE(window, nullptr);
        const ImU32 colour = ImGui::GetColorU32(errorColour());
        float left = 1e9f;
        float right = -1e9f;
        for (const ImDrawVert& vertex : window->DrawList->VtxBuffer) {
            if (vertex.col == colour) {
                left = std::min(left, vertex.pos.x);
                right = std::max(right, vertex.pos.x);
            }
        }
        ASSERT_LT(left, right) << "the error is drawn in its colour";
        const UiBox email = controlBox("Email");
        EXPECT_NEAR(right, email.right, 4.0f);
        EXPECT_GE(left, email.left - 1.0f);
    }

    // The wrong password was selected: typing replaces it.
    typeText("right");
    pressKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
    settle();
    ASSERT_EQ(flow->step(), auth::SignInStep::EmailCode);
    frames(2);
    expectShaped("Enter the code sent to " + email);

    typeText("123456");
    pressKey(SDLK_RETURN, SDL_SCANCODE_RETURN);
    settle();
    ASSERT_EQ(flow->step(), auth::SignInStep::Gate);
    frames(2);
    expectShaped(flow->gateMessage(), 2);
    expectShaped("We opened " + host + " in your browser. Finish there, then sign in here again.", 2);
    expectShaped("Open " + host);
    // The wrapped texts keep the dialog's width: the buttons stay where a
    // click aims at them, frame after frame.
    ImGuiWindow* window = ImGui::FindWindowByName("Sign in");
    ASSERT_NE(window, nullptr);
    const float width = window->Size.x;
    const UiBox again = controlBox("SignInAgain");
    frames(10);
    EXPECT_EQ(window->Size.x, width);
    EXPECT_EQ(controlBox("SignInAgain").top, again.top);
    EXPECT_EQ(controlBox("SignInAgain").left, again.left);
    EXPECT_TRUE(browser.waitForUrls(1, std::chrono::seconds(10)));
}

}  // namespace
