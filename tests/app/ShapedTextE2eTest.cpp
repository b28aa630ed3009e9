// The catalogue's names in many scripts, drawn by the client and, beside it,
// by a real browser: the grid, an overview and a changelog entry, kept as
// screenshots for a person to compare (same order, same joining); and the
// service's sign-in error in other scripts, in the dialog.
#include "app/ClientE2eFixture.h"

#include <cstdlib>
#include <fstream>

namespace e2e {
namespace {

// The same strings as the demo catalogue's (tools/demo/Catalogue.cpp), as a
// browser lays them out with the same fonts. ImGui's 16 px text is 16 px from
// ascender to descender, an em of 16 / 1.362 px in Noto Sans.
const char* const browserPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { background: #0f0f0f; color: #fff; font-family: sans-serif; font-size: 11.75px; margin: 16px; }
.card { width: 180px; border: 1px solid #555; margin: 6px; padding: 4px; display: inline-block;
        vertical-align: top; }
.name { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.description { display: -webkit-box; -webkit-line-clamp: 2; -webkit-box-orient: vertical; overflow: hidden; }
</style></head><body>
<div class="card"><div class="name" dir="auto">مخبز الزنزانة v2</div>
<div class="description" dir="auto">اخبز الخبز للمغامرين في أعمق زنزانة: خبز العجين المخمر للغيلان والكعك للتنين. Bake bread for adventurers in the deepest dungeon.</div></div>
<div class="card"><div class="name" dir="auto">שליח הניאון 2.5</div>
<div class="description" dir="auto">שליח אופניים בעיר גשומה של אורות ניאון, עם בלם אחד שעובד. Deliver parcels across a rain-soaked neon city.</div></div>
<div class="card"><div class="name" dir="auto">क्षितिज की यात्रा</div>
<div class="description" dir="auto">विशाल रोबोटों को अब कोई नहीं चलाता। किसी को तो उनमें तेल डालना ही होगा। ภาษาไทยก็มีเช่นกัน Somebody still has to oil them.</div></div>
<div class="card"><div class="name" dir="auto">ผจญภัยในป่าลึก Frostbite Falls</div></div>
<div class="card"><div class="name" dir="auto">Tiny Tactics 👨‍👩‍👧‍👦🇯🇵</div></div>
<div class="card"><div class="name" dir="auto">Garden of Ünïcödé a͓͑͒</div></div>
<h3 dir="auto" style="font-size: 11.75px; font-weight: normal">مخبز الزنزانة v2</h3>
<p dir="auto">Beschreibung auf Deutsch: Größere Änderungen an der Benutzeroberfläche. العربية: إصلاح الأخطاء في الإصدار 2.1 ✅ עברית: תיקוני באגים.</p>
</body></html>
)";

const char* const signInError =
    R"({"success":false,"error":{"code":4010,"message":"كلمة المرور غير صحيحة للمرة 3. )"
    R"(הסיסמה שגויה. รหัสผ่านไม่ถูกต้อง ลองอีกครั้ง"}})";

TEST_F(ClientE2eTest, ShapedNamesBesideABrowser) {
    const char* modules = std::getenv("ORBALUNE_BROWSER_MODULES");
    if (modules == nullptr || !std::filesystem::exists(std::filesystem::path(modules) / "node_modules")) {
        GTEST_SKIP() << "the browser driver is not installed: tools/browser-driver.sh installs it and prints "
                        "the folder to put in ORBALUNE_BROWSER_MODULES (tools/test.sh does both)";
    }
    // The service answers the first sign-in with its error in Arabic (with a
    // number), Hebrew and Thai.
    startDemo({"--fault", std::string("/api/v1/public/login/email=1*status:401:") + signInError});
    startClient();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    settle();
    // The first page's lower rows hold the Arabic, Hebrew, Devanagari, Thai,
    // emoji and marked names; then the Arabic one alone, by its version.
    ASSERT_TRUE(desktop->scroll(640, 500, 6));
    settle();
    desktop->screenshot("01-grid");
    ASSERT_TRUE(desktop->scroll(640, 500, -6));
    settle();
    clickAt(searchField);
    settle();
    ASSERT_TRUE(desktop->type("v2"));
    std::size_t mark = client->logSize();
    ASSERT_TRUE(desktop->key("Return"));
    ASSERT_TRUE(client->waitForLog("Query params: page=1, page_size=20, search=v2", 30s, mark));
    settle();
    desktop->screenshot("02-arabic-card");
    clickAndExpect(firstCard, "HttpClient::parseResponse: Request successful");
    settle();
    desktop->screenshot("03-overview");
    clickAt(changelogTab);
    settle();
    desktop->screenshot("04-changelog-tab");

    clickAt(loginButton);
    settle();
    const std::size_t signInMark = client->logSize();
    ASSERT_TRUE(desktop->autoType("code@orbalune.test\twrong-password\n"));
    ASSERT_TRUE(client->waitForLog(
        "HttpClient::parseResponse: Status 401 (URL: " + apiBase + "/api/v1/public/login/email)", 30s,
        signInMark));
    settle();
    desktop->screenshot("06-sign-in-error");
    EXPECT_TRUE(client->running());
    // Nothing the client drew needed a font it could not find.
    EXPECT_EQ(client->log().find("No font for shaped text"), std::string::npos) << client->log();
    EXPECT_NE(client->log().find("FontLibrary::open: Fallback font"), std::string::npos) << client->log();

    // The same strings in the browser.
    const std::filesystem::path page = work.path() / "strings.html";
    std::ofstream(page) << browserPage;
    const std::string shot = shots + "/05-browser.png";
    ChildProcess browser("/usr/bin/env",
                         {"node", testsupport::sourceDir() + "/tests/browser/text-driver.mjs", page.string(),
                          shot, "1280", "800"},
                         {{"ORBALUNE_BROWSER_MODULES", modules}}, (work.path() / "browser.log").string());
    ASSERT_EQ(browser.wait(90s), 0) << browser.log();
    EXPECT_TRUE(std::filesystem::exists(shot));
}

}  // namespace
}  // namespace e2e
