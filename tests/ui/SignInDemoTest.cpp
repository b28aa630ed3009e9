// Every seeded account of the demo service signs in through the dialog as its
// path requires, in real GUI frames: a token at once, an e-mailed code (read
// from the service's log, as if from the mailbox) and the device token that
// skips it next time, authenticator, recovery and e-mailed codes, the four
// gates, and the time zone a new account is given.
#include "ui/Header.h"

#include "auth/AuthState.h"
#include "auth/DeviceToken.h"
#include "network/HttpClient.h"
#include "platform/BuildSettings.h"

#include "support/ChildProcess.h"
#include "support/FakeBrowser.h"
#include "support/LogCapture.h"
#include "support/TempDataHome.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"
#include "support/UiHarness.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The authenticator secret of the seeded totp account. It has to match what the service holds for
// that account, or the codes computed from it are refused. Its 32 base32 characters carry 5 bits
// each, so they decode to a 20-byte key.
const char* const kTotpSecret = "ORBALUNEDEMOTOTPSECRETKEY2345672";

// RFC 6238 with HMAC-SHA1, 30-second steps and six digits, as the
// authenticator app would show it now.
std::string totpNow(const std::string& base32Secret) {
    std::string key;
    // Bits are collected here five at a time. Fewer than 8 are left over after each round, so
    // older bits shifted off the top were already written to the key.
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : base32Secret) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        const char* at = std::strchr(alphabet, c);
        // strchr also finds the terminating zero of the alphabet, which would count as index 32,
        // hence the second check. Characters outside the alphabet, such as spaces or "=" padding,
        // are skipped and add no bits.
        if (at == nullptr || c == '\0') {
            continue;
        }
        buffer = (buffer << 5) | static_cast<unsigned int>(at - alphabet);
        bits += 5;
        // A byte is ready once 8 bits are pending, and it is taken from the top of them. With "MZ"
        // the values 12 and 25 give 12 * 32 + 25 = 409 in 10 bits; 409 >> 2 is 102, the byte "f",
        // and 2 bits stay for the next round.
        if (bits >= 8) {
            key.push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    std::uint64_t step = static_cast<std::uint64_t>(std::time(nullptr)) / 30;
    unsigned char counter[8];
    // The HMAC runs over the step as exactly eight bytes, highest first, so they are filled from
    // the end instead of copying the integer in the machine's own order. Step 1 becomes seven zero
    // bytes and a 1.
    for (int i = 7; i >= 0; --i) {
        counter[i] = static_cast<unsigned char>(step & 0xFF);
        step >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLength = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), counter, sizeof counter, mac,
              sizeof mac, &macLength);
    // The low four bits of the last byte choose where to read, 0 to 15. Four bytes from there end
    // at index 18 at the latest, inside the 20 bytes of a SHA-1 HMAC.
    const int offset = mac[macLength - 1] & 0x0F;
    const std::uint32_t binary =
        ((mac[offset] & 0x7Fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
    char code[8];
    // The zero padding matters because the code is compared as text: a remainder of 1234 must be
    // typed as "001234". Six digits and the terminator fit the eight bytes.
    std::snprintf(code, sizeof code, "%06u", binary % 1000000u);
    return code;
}

// The demo service on an ephemeral loopback port, with its own state folder
// (certificates, keys) and the control endpoint for resetting the accounts.
class DemoService {
public:
    DemoService()
        : process(testsupport::buildDir() + "/tools/demo/orbalune-demo",
                  {"--port", "0", "--state", state.path().string(), "--control"}, {},
                  (state.path() / "demo.log").string()) {
        // On a timeout the port stays 0, so ready() is false and the fixture's SetUp fails with
        // the service's log instead of the constructor reporting anything itself.
        if (!process.waitForLog("Listening on https://", 20s)) {
            return;
        }
        std::smatch match;
        const std::string log = process.log();
        static const std::regex listening("Listening on https://[^:]+:([0-9]+)");
        if (std::regex_search(log, match, listening)) {
            port = std::stoi(match[1]);
        }
    }

    bool ready() const { return port > 0; }
    std::string baseUrl() const { return "https://localhost:" + std::to_string(port); }
    std::string caBundle() const { return (state.path() / "ca.pem").string(); }
    // The header the control endpoint wants, with the token from the state folder.
    std::map<std::string, std::string> controlHeader() const {
        // Extracting with >> drops the line end, which must not get into a header value. If the
        // file can't be read, the token is empty.
        std::ifstream in(state.path() / "control.token");
        std::string token;
        in >> token;
        return {{"X-Demo-Control", token}};
    }
    std::string log() const { return process.log(); }

    // The last code e-mailed to the address after `from` bytes of the log.
    std::string waitForMailedCode(const std::string& address, std::size_t from) {
        // The dots of the address are escaped so that they match only dots. Nothing else is, so
        // the address must not hold other characters special to a regular expression.
        const std::regex mail("MAIL to=" + std::regex_replace(address, std::regex("[.]"), "\\.") +
                              " code=([0-9A-Za-z-]+)");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Callers take the log's size before they start the sign-in and pass it as `from`, so
            // a code mailed to the same address earlier is not picked up. The clamp keeps substr
            // from throwing when `from` lies past the end.
            const std::string text = log().substr(std::min(from, log().size()));
            std::smatch match;
            std::string found;
            // Each search resumes behind the previous match, and the last one found wins. The text
            // is a named copy because the match holds iterators into it.
            for (auto it = text.cbegin(); std::regex_search(it, text.cend(), match, mail);
                 it = match.suffix().first) {
                found = match[1];
            }
            if (!found.empty()) {
                return found;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Nothing was mailed within ten seconds. Callers check for the empty string and print the
        // service's log.
        return {};
    }

private:
    // Must stay declared before the process: the constructor builds the process's arguments and
    // log path from this folder, and the reverse order of destruction keeps the folder until the
    // process object is gone.
    TempDir state;
    ChildProcess process;
    int port = 0;
};

// One service process is shared by the tests of a suite, while each test gets its own data folder,
// browser, client and header. What the tests share on the service is put back by the reset in
// SetUp; its log is not, and keeps growing through the suite.
class SignInDemoTest : public ::testing::Test {
protected:
    static bool demoBuilt() {
        return std::filesystem::exists(testsupport::buildDir() + "/tools/demo/orbalune-demo");
    }
    // The thread sanitizer build leaves the tools out.
    static void SetUpTestSuite() {
        if (demoBuilt()) demo = new DemoService();
    }
    static void TearDownTestSuite() {
        // A derived fixture inherits these suite functions and the same pointer, so its suite
        // starts a service of its own. Clearing the pointer keeps that suite from seeing the
        // deleted one.
        delete demo;
        demo = nullptr;
    }

    void SetUp() override {
        // Skipping returns from this function only. A derived SetUp that calls it has to check
        // IsSkipped() before it touches the service.
        if (!demo) GTEST_SKIP() << "needs the demo service, which this build does not have";
        ASSERT_TRUE(demo->ready()) << demo->log();
        // Has to come before the first request, the reset below, because the service's certificate
        // is checked against the CA file in its own state folder.
        client->setTestOptions({demo->caBundle()});
        // Every test starts from the seeded accounts.
        ASSERT_TRUE(client->postJson<nlohmann::json>("/_demo/reset", "{}", demo->controlHeader()).success);
        rebuild();
    }

    // Acts like a restart of the application: signed-in state and dialog are new, while the HTTP
    // client and the data folder stay, so a stored device token is still there. The callbacks read
    // the members each time they run, so a test can change the clock or the zone afterwards, and
    // the draw callback finds the new header.
    void rebuild() {
        authState = std::make_shared<auth::AuthState>();
        header = std::make_unique<Header>(authState, nullptr, nullptr, nullptr, nullptr, client, nullptr);
        header->setClockForTesting([this] { return fakeNow; });
        header->setLocalTimeZoneForTesting([this] { return localZone; });
        harness.drive([this](float) { header->render("Games", 1280, 800); });
        harness.frame(2);
    }

    // The ASSERTs in this and the other helpers leave only the helper, not the test that called
    // it. Tests therefore check the resulting step or state themselves.
    void signInWith(const std::string& email, const std::string& password) {
        ASSERT_TRUE(harness.click("Login"));
        harness.frame();
        ASSERT_TRUE(harness.type("Email", email, false));
        ASSERT_TRUE(harness.type("Password", password, false));
        ASSERT_TRUE(harness.click("Sign in", 1));  // 0 is the window
        settle();
    }

    void confirmCode(const std::string& code) {
        ASSERT_TRUE(harness.type("Code", code, false));
        ASSERT_TRUE(harness.click("Confirm code"));
        settle();
    }

    // Frames until the request a button started has been answered and shown.
    void settle() {
        // Busy ends when the answer has been taken over; the extra frame draws the outcome so that
        // the harness's texts and items show it.
        ASSERT_TRUE(harness.frameUntil([this] { return !header->isSignInBusy(); }, 20s));
        harness.frame();
    }

    void expectSignedInAs(const std::string& name) {
        header->waitForSignInThreadsForTesting();  // the time zone sync
        EXPECT_TRUE(authState->isAuthenticated()) << harness.text();
        EXPECT_EQ(authState->getUserProfile().displayName, name);
        EXPECT_FALSE(header->isSignInOpen());
        EXPECT_TRUE(header->secretBuffersWiped());
    }

    // Searches everything logged since the service started, including earlier tests of the suite.
    // A check that a line is absent therefore also needs that no earlier test caused it.
    bool demoLogged(const std::string& text) const { return demo->log().find(text) != std::string::npos; }

    static DemoService* demo;
    TempDataHome dataHome;
    FakeBrowser browser;
    // Members are built before SetUp can skip the test, so a missing service must not be
    // dereferenced here. The fallback address is never contacted, as SetUp skips before the first
    // request.
    std::shared_ptr<network::HttpClient> client =
        std::make_shared<network::HttpClient>(demo ? demo->baseUrl() : "https://127.0.0.1:1");
    std::shared_ptr<auth::AuthState> authState;
    std::unique_ptr<Header> header;
    // Moves only when a test advances it, so the dialog's cooldown for another code can't run out
    // because a test is slow.
    Header::Clock::time_point fakeNow = Header::Clock::time_point(1000h);
    std::string localZone;
    UiHarness harness;
};

DemoService* SignInDemoTest::demo = nullptr;

TEST_F(SignInDemoTest, DirectAccountSignsInAtOnceAndKeepsItsZone) {
    localZone = "Asia/Dubai";
    signInWith("direct@orbalune.test", "direct-demo-1");
    expectSignedInAs("Dana Direct");
    EXPECT_NE(authState->getUserProfile().avatar, "");
    // The account already has a zone, so the local one must not replace it. Checking the log now
    // is conclusive because expectSignedInAs has waited for the time zone threads.
    EXPECT_FALSE(demoLogged("Time zone of direct@orbalune.test"));
}

TEST_F(SignInDemoTest, WrongPasswordShowsTheServiceMessage) {
    signInWith("direct@orbalune.test", "not-the-password");
    EXPECT_TRUE(harness.shows("The e-mail address or password is not correct.")) << harness.text();
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);
    EXPECT_FALSE(authState->isAuthenticated());
}

TEST_F(SignInDemoTest, EmailedCodeThenTheDeviceTokenSkipsIt) {
    LogCapture clientLog;
    // Taken before the sign-in, which is what triggers the mail; taken later, it could lie behind
    // the line with the code.
    const std::size_t logStart = demo->log().size();
    signInWith("code@orbalune.test", "code-demo-1");
    ASSERT_EQ(header->signInStep(), SignInStep::EmailCode) << harness.text();
    EXPECT_TRUE(harness.shows("Enter the code sent to code@orbalune.test"));
    const std::string code = demo->waitForMailedCode("code@orbalune.test", logStart);
    ASSERT_FALSE(code.empty()) << demo->log();

    // Past our own cooldown the button works, and the service's refusal
    // (its 30 seconds have not passed for it) is shown as it says it.
    fakeNow += 31s;
    ASSERT_TRUE(harness.click("Send another code"));
    settle();
    EXPECT_TRUE(
        std::regex_search(harness.text(), std::regex("Wait [0-9]+ seconds before sending another code[.]")))
        << harness.text();
    EXPECT_EQ(header->signInStep(), SignInStep::EmailCode);

    // The first code must still be accepted, since the refused request for another one did not
    // replace it.
    confirmCode(code);
    expectSignedInAs("Cody Code");
    const std::string deviceToken = readDeviceToken();
    EXPECT_NE(deviceToken, "");
    // No zone on the account and none here: the service's suggestion.
    EXPECT_TRUE(demoLogged("Time zone of code@orbalune.test set to America/New_York")) << demo->log();

    const auto token = authState->getUserProfile().jwt;
    ASSERT_TRUE(token.has_value());
    for (const std::string& secret : {std::string("code-demo-1"), code, *token, deviceToken}) {
        EXPECT_FALSE(clientLog.mentions(secret)) << clientLog.dump();
    }

    // The stored device token skips the e-mailed code next time.
    rebuild();
    signInWith("code@orbalune.test", "code-demo-1");
    // No code is entered this time. Had the service asked for one, the state would not be
    // authenticated and the dialog would still be open.
    expectSignedInAs("Cody Code");
}

TEST_F(SignInDemoTest, AuthenticatorAcceptsItsCodeARecoveryCodeOrAnEmailedOne) {
    localZone = "Europe/Berlin";
    signInWith("totp@orbalune.test", "totp-demo-1");
    ASSERT_EQ(header->signInStep(), SignInStep::AuthenticatorCode) << harness.text();
    confirmCode(totpNow(kTotpSecret));
    expectSignedInAs("Tess Totp ✓");
    EXPECT_TRUE(demoLogged("Time zone of totp@orbalune.test set to Europe/Berlin")) << demo->log();

    rebuild();
    signInWith("totp@orbalune.test", "totp-demo-1");
    // A recovery code goes into the same field and through the same button as an authenticator
    // code.
    confirmCode("alpha-river-4821");
    expectSignedInAs("Tess Totp ✓");

    rebuild();
    const std::size_t logStart = demo->log().size();
    signInWith("totp@orbalune.test", "totp-demo-1");
    ASSERT_TRUE(harness.click("Email me a code instead"));
    settle();
    EXPECT_TRUE(harness.shows("We emailed a code to totp@orbalune.test."));
    EXPECT_TRUE(harness.hasItem("Email another code"));
    const std::string code = demo->waitForMailedCode("totp@orbalune.test", logStart);
    ASSERT_FALSE(code.empty()) << demo->log();
    confirmCode(code);
    expectSignedInAs("Tess Totp ✓");
}

TEST_F(SignInDemoTest, GatedAccountsAreSentToThePortal) {
    const std::string portal = buildsettings::portalHost;
    struct Case {
        const char* email;
        const char* password;
        std::string message;
    };
    const Case cases[] = {
        {"legal@orbalune.test", "legal-demo-1",
         "The Terms of Service or Privacy Policy changed. Review and accept them on " + portal +
             " to keep using your account."},
        {"setup@orbalune.test", "setup-demo-1",
         "Your account isn't set up yet. Choose a username and password on " + portal + "."},
        {"choice@orbalune.test", "choice-demo-1",
         "Choose whether to protect your account with an authenticator app, or skip it, on " + portal + "."},
        {"gate@orbalune.test", "gate-demo-1", "Your account needs one more step on " + portal + "."},
    };
    // The fake browser lives through all the cases and its list of addresses grows, so each round
    // waits for one more than the last: 1, then 2, 3 and 4.
    std::size_t opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        rebuild();
        signInWith(c.email, c.password);
        ASSERT_EQ(header->signInStep(), SignInStep::Gate) << harness.text();
        EXPECT_TRUE(harness.shows(c.message)) << harness.text();
        EXPECT_FALSE(authState->isAuthenticated());
        // Has to be fatal: with no address opened, back() on the empty list below would be
        // undefined.
        ASSERT_TRUE(browser.waitForUrls(++opened, 5s));
        EXPECT_EQ(browser.openedUrls().back(), "https://" + portal + "/account/finish");
    }
}

TEST_F(SignInDemoTest, NewAccountsGetTheLocalZoneOrTheSuggestion) {
    localZone = "Europe/Berlin";
    signInWith("newbie@orbalune.test", "newbie-demo-1");
    expectSignedInAs("Nico Newbie");
    EXPECT_TRUE(demoLogged("Time zone of newbie@orbalune.test set to Europe/Berlin")) << demo->log();

    // With no local zone, the one the service suggests must be set instead.
    localZone = "";
    rebuild();
    signInWith("traveller@orbalune.test", "traveller-demo-1");
    expectSignedInAs("Tove Traveller");
    EXPECT_TRUE(demoLogged("Time zone of traveller@orbalune.test set to Asia/Tokyo")) << demo->log();

    // An empty display name shows the e-mail address; its zone stays.
    rebuild();
    signInWith("nameless@orbalune.test", "nameless-demo-1");
    expectSignedInAs("nameless@orbalune.test");
    EXPECT_FALSE(demoLogged("Time zone of nameless@orbalune.test"));
}

}  // namespace

// The e-mail sign-in's answer made slow by the service's delay fault: the
// window goes on drawing (and laying out a resized bar) the whole time, and
// "Cancel" gives the request up.
class SlowSignInDemoTest : public SignInDemoTest {
protected:
    void SetUp() override {
        SignInDemoTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from there. Going on without
        // this check would use a null service pointer when the demo is not built.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Holds back only the next answer of this route, by 5000 ms. It is installed after the
        // base SetUp has reset the service.
        const nlohmann::json fault = {
            {"route", "/api/v1/public/login/email"}, {"kind", "delay"}, {"delay_ms", 5000}, {"times", 1}};
        ASSERT_TRUE(
            client->postJson<nlohmann::json>("/_demo/faults", fault.dump(), demo->controlHeader()).success);
    }
    void TearDown() override {
        // TearDown runs even after a skipped or failed SetUp, hence the checks. Clearing removes a
        // fault that no request used up, so it can't delay a later test.
        if (demo && demo->ready()) {
            client->postJson<nlohmann::json>("/_demo/faults/clear", "{}", demo->controlHeader());
        }
    }

    // Unlike signInWith, this returns with the request still under way, which is the state these
    // tests look at.
    void pressSignIn() {
        ASSERT_TRUE(harness.click("Login"));
        harness.frame();
        ASSERT_TRUE(harness.type("Email", "direct@orbalune.test", false));
        ASSERT_TRUE(harness.type("Password", "direct-demo-1", false));
        ASSERT_TRUE(harness.click("Sign in", 1));
        ASSERT_TRUE(header->isSignInBusy());
    }
};

TEST_F(SlowSignInDemoTest, WindowKeepsDrawingWhileTheAnswerTakesFiveSeconds) {
    int frames = 0;
    int busyFrames = 0;
    int width = 1280;
    // Replaces the fixture's draw callback to count frames and follow the changing width. It
    // refers to locals of this test, so no frame may be drawn once the test body has ended.
    harness.drive([&](float) {
        ++frames;
        header->render("Games", width, 800);
    });
    pressSignIn();
    const int framesBefore = frames;
    bool resized = false;
    ASSERT_TRUE(harness.frameUntil(
        [&] {
            if (header->isSignInBusy()) {
                ++busyFrames;
                EXPECT_TRUE(harness.shows("Signing in...")) << harness.text();
                // Resizes once, at the tenth busy frame, so the new width is laid out while the
                // request is certainly still unanswered.
                if (!resized && busyFrames == 10) {
                    width = 900;
                    harness.setDisplaySize(width, 600);
                    resized = true;
                }
            }
            return authState->isAuthenticated();
        },
        20s));
    // Drawn all along: far more than the single frame a blocking request would give.
    RecordProperty("frames_while_answering", frames - framesBefore);
    EXPECT_GT(frames - framesBefore, 10);
    EXPECT_GT(busyFrames, 10);
    harness.frame();
    expectSignedInAs("Dana Direct");
    // The bar followed the new width while the answer was on its way.
    const UiItem* arrow = harness.findItem("##UserMenu");
    ASSERT_NE(arrow, nullptr);
    EXPECT_LE(arrow->maxX, 900.0f);
}

TEST_F(SlowSignInDemoTest, CancelDuringASlowAnswerReturnsToTheCredentials) {
    pressSignIn();
    ASSERT_TRUE(harness.frameUntilShown("Signing in..."));
    ASSERT_TRUE(harness.click("Cancel"));
    harness.frame();
    // The dialog is free at once, although the thread with the abandoned request may still be
    // waiting for its answer.
    EXPECT_FALSE(header->isSignInBusy());
    EXPECT_TRUE(header->isSignInOpen());
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);
    EXPECT_FALSE(harness.shows("Signing in..."));
    EXPECT_TRUE(harness.hasItem("Password"));
    // Cancelling wipes the typed password too, which is why only that field is filled again below;
    // the e-mail address is still there.
    EXPECT_TRUE(header->secretBuffersWiped());

    // The abandoned answer arrives and changes nothing.
    header->waitForSignInThreadsForTesting();
    // The thread has ended by now, so a result it had left behind would be taken over in these
    // frames.
    harness.frame(2);
    EXPECT_FALSE(authState->isAuthenticated());
    EXPECT_EQ(header->signInStep(), SignInStep::Credentials);

    // The fault was for one request: the next sign-in goes straight through.
    ASSERT_TRUE(harness.type("Password", "direct-demo-1", false));
    ASSERT_TRUE(harness.click("Sign in", 1));
    settle();
    expectSignedInAs("Dana Direct");
}
