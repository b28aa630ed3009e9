// The account and profile records, and the lenient sign-in answer.
#include "RecordTestSupport.h"
#include "api/LoginResponse.h"
#include "api/PublicAsset.h"
#include "api/PublicUser.h"
#include "api/TimezoneUpdateResult.h"
#include "api/UserSettings.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The cases supply competing keys to fix which one wins: vanity_name over id, user_id over
// owner_user_id, type over asset_type, and thumbnail over cover_image_url. A null preferred key
// counts as missing, so the second case falls back to "i", "o1", "asset" and "c.png". In the
// third, type is null and there is no asset_type, which leaves the type unset.
TEST(AccountRecordsTest, PublicAssetAlternativeKeys) {
    struct Case {
        const char* text;
        const char* id;
        const char* userId;
        const char* username;
        std::optional<std::string> type;
        std::optional<std::string> thumbnail;
    };
    const Case cases[] = {
        {R"({"vanity_name": "v", "id": "i", "user_id": "u1", "owner_user_id": "o1", "name": "n", "type": "game",
             "asset_type": "asset", "thumbnail": "t.png", "cover_image_url": "c.png", "username": "alice"})",
         "v", "u1", "alice", "game", "t.png"},
        {R"({"vanity_name": null, "id": "i", "user_id": null, "owner_user_id": "o1", "name": "n",
             "asset_type": "asset", "cover_image_url": "c.png", "username": null})",
         "i", "o1", "", "asset", "c.png"},
        {R"({"id": "i", "owner_user_id": "o1", "name": "n", "type": null})", "i", "o1", "", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto asset = readAs<api::PublicAsset>(c.text);
        EXPECT_EQ(asset.id, c.id);
        EXPECT_EQ(asset.userId, c.userId);
        EXPECT_EQ(asset.username, c.username);
        EXPECT_EQ(asset.type, c.type);
        EXPECT_EQ(asset.thumbnail, c.thumbnail);
        // Every written key is one the reader accepts.
        const json written = asset;
        // The count is the same for every case, so unset optionals must be written as null and not
        // left out. The third case has neither a type nor a thumbnail and still gives seven keys.
        EXPECT_EQ(written.size(), 7u);
        const auto again = written.get<api::PublicAsset>();
        EXPECT_EQ(again.id, asset.id);
        EXPECT_EQ(again.userId, asset.userId);
        EXPECT_EQ(again.username, asset.username);
        EXPECT_EQ(again.type, asset.type);
        EXPECT_EQ(again.thumbnail, asset.thumbnail);
        EXPECT_EQ(again.description, asset.description);
    }

    // Writing uses one fixed key per field, whichever key was read: asset_type comes back as
    // "type". A missing username is written as "", but a missing description as null.
    const json written = readAs<api::PublicAsset>(
        R"({"id": "i", "owner_user_id": "o", "name": "n", "asset_type": "game", "cover_image_url": "c.png"})");
    EXPECT_EQ(written, json::parse(R"({"id": "i", "owner_user_id": "o", "username": "", "name": "n",
                                       "description": null, "type": "game", "cover_image_url": "c.png"})"));
}

// The numbers are the JSON library's exception ids: 403 for a missing key, 302 for a wrong value
// type and 304 for a key lookup on something that is not an object.
TEST(AccountRecordsTest, ReadingErrors) {
    expectReadError<api::PublicAsset>(R"({"owner_user_id": "o", "name": "n"})", 403, "key 'id' not found");
    // A null user_id falls through to owner_user_id, so the error names the fallback key and not
    // the one that was present.
    expectReadError<api::PublicAsset>(R"({"id": "i", "user_id": null, "name": "n"})", 403,
                                      "key 'owner_user_id' not found");
    expectReadError<api::PublicAsset>(R"(["i"])", 304, "cannot use at() with array");
    expectReadError<api::PublicAsset>(R"({"id": "i", "owner_user_id": "o", "name": "n", "description": 3})",
                                      302, "type must be string, but is number");
    // A bad entry in the asset list fails the whole user; it is not skipped.
    expectReadError<api::PublicUser>(
        R"({"id": "1", "username": "a", "display_name": "A", "avatar": "x", "public_assets": [{"id": "i", "owner_user_id": "o"}]})",
        403, "key 'name' not found");
    expectReadError<api::PublicUser>(R"({"id": "1", "username": "a", "avatar": "x"})", 403,
                                     "key 'display_name' not found");
    expectReadError<api::UserSettings>(R"({"uid": "u", "email": "e", "setup_completed": 1})", 302,
                                       "type must be boolean, but is number");
    // Both 1 and 0 are tried, because neither number may pass for a boolean.
    expectReadError<api::UserSettings>(R"({"uid": "u", "email": "e", "setup_completed": 0})", 302,
                                       "type must be boolean, but is number");
    // A timezone of the wrong type is an error, whereas a suggested_timezone of the wrong type is
    // read as unset in UserSettingsOptionalsAndSuggestion.
    expectReadError<api::UserSettings>(
        R"({"uid": "u", "email": "e", "setup_completed": true, "timezone": 2})", 302,
        "type must be string, but is number");
    expectReadError<api::UserSettings>(R"({"uid": "u", "setup_completed": true})", 403,
                                       "key 'email' not found");
}

// A missing, null or non-array public_assets gives an empty list without an error. The object form
// shows that a single asset is not taken as a list of one.
TEST(AccountRecordsTest, PublicUserAssets) {
    // The fragment has no braces, and each non-empty asset text starts with its own comma, so
    // joining them gives valid JSON in every case.
    const char* base = R"("id": "1", "username": "alice", "display_name": "Alice", "avatar": "a.png")";
    for (const char* assets : {"", R"(, "public_assets": null)", R"(, "public_assets": {"id": "x"})"}) {
        const std::string text = std::string("{") + base + assets + "}";
        EXPECT_TRUE(readAs<api::PublicUser>(text.c_str()).publicAssets.empty()) << text;
    }
    const std::string text =
        std::string("{") + base + R"(, "public_assets": [{"id": "g1", "owner_user_id": "1", "name": "One"},
                                                       {"id": "g2", "owner_user_id": "1", "name": "Two"}]})";
    const auto user = readAs<api::PublicUser>(text.c_str());
    // This has to stop the test on a wrong size, since the next check reads the second element.
    ASSERT_EQ(user.publicAssets.size(), 2u);
    EXPECT_EQ(user.publicAssets[1].name, "Two");
    const json written = user;
    EXPECT_EQ(written.at("display_name"), "Alice");
    EXPECT_EQ(written.at("public_assets").size(), 2u);
    // An empty list is written as an empty array and not as null.
    EXPECT_EQ(json(api::PublicUser{}).at("public_assets"), json::array());
}

TEST(AccountRecordsTest, UserSettingsOptionalsAndSuggestion) {
    const auto settings = readAs<api::UserSettings>(
        R"({"uid": "u", "email": "e@x", "setup_completed": false, "timezone": null, "suggested_timezone": 5,
            "username": "alice", "display_name": null, "avatar": "a.png"})");
    EXPECT_FALSE(settings.timezone);
    // The suggestion was the number 5, which is dropped quietly.
    EXPECT_FALSE(settings.suggestedTimezone);
    EXPECT_EQ(settings.username, "alice");
    EXPECT_FALSE(settings.displayName);
    EXPECT_EQ(settings.avatar, "a.png");
    EXPECT_FALSE(settings.setupCompleted);

    // The suggestion is read from a string but never written.
    const auto suggested = readAs<api::UserSettings>(
        R"({"uid": "u", "email": "e", "setup_completed": true, "suggested_timezone": "Europe/Berlin"})");
    EXPECT_EQ(suggested.suggestedTimezone, "Europe/Berlin");
    const json written = suggested;
    EXPECT_EQ(written, json::parse(R"({"uid": "u", "email": "e", "setup_completed": true, "timezone": null,
                                       "username": null, "display_name": null, "avatar": null})"));
    // A round trip loses the suggestion, because the written JSON has no key for it.
    EXPECT_FALSE(written.get<api::UserSettings>().suggestedTimezone);

    // Reading into a used record leaves nothing stale.
    api::UserSettings reused = suggested;
    // The record now holds both a timezone and the copied suggestion, and the new JSON has neither
    // key, so the reader must reset both. from_json is called directly because get() without an
    // argument would start from a fresh record.
    reused.timezone = "Old/Zone";
    api::from_json(json::parse(R"({"uid": "v", "email": "f", "setup_completed": false})"), reused);
    EXPECT_FALSE(reused.timezone);
    EXPECT_FALSE(reused.suggestedTimezone);
    EXPECT_EQ(reused.uid, "v");
}

// Anything but an object with a string timezone gives an empty result and no exception. Even the
// bare string "Europe/Paris" is not taken as the timezone.
TEST(AccountRecordsTest, TimezoneResultNeverFails) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"timezone": "Europe/Paris"})", "Europe/Paris"},
        {R"({"timezone": 3})", ""},
        {R"({"other": 1})", ""},
        {R"(null)", ""},
        {R"("Europe/Paris")", ""},
        {R"([1, 2])", ""},
    };
    for (const auto& [text, timezone] : cases) {
        EXPECT_EQ(readAs<api::TimezoneUpdateResult>(text).timezone, timezone) << text;
    }
}

// The first answer gives each checked field a value of the right type, the second uses wrong
// types, and the last inputs are not objects at all. Only the first may yield values; the others
// must fall back to defaults without throwing.
TEST(AccountRecordsTest, LoginResponseIsLenient) {
    const auto full = readAs<LoginResponse>(
        R"({"otp_required": true, "totp_required": false, "email": "e@x", "enrollment_token": "et", "step": "s",
            "token": "jwt", "user_id": "u", "username": "alice", "display_name": "Alice", "avatar": "a.png",
            "device_token": "dt", "gate": "legal_required", "gate_code": 3})");
    EXPECT_TRUE(full.otpRequired);
    EXPECT_FALSE(full.totpRequired);
    EXPECT_EQ(full.email, "e@x");
    EXPECT_EQ(full.enrollmentToken, "et");
    EXPECT_EQ(full.step, "s");
    EXPECT_EQ(full.token, "jwt");
    EXPECT_EQ(full.userId, "u");
    EXPECT_EQ(full.username, "alice");
    EXPECT_EQ(full.displayName, "Alice");
    EXPECT_EQ(full.avatar, "a.png");
    EXPECT_EQ(full.deviceToken, "dt");
    EXPECT_EQ(full.gate, "legal_required");
    EXPECT_EQ(full.gateCode, 3);

    const auto wrongTypes = readAs<LoginResponse>(
        R"({"otp_required": 1, "totp_required": "yes", "email": 5, "token": null, "gate": [], "gate_code": 3.5})");
    // The number 1 does not count as true here.
    EXPECT_FALSE(wrongTypes.otpRequired);
    EXPECT_FALSE(wrongTypes.totpRequired);
    EXPECT_EQ(wrongTypes.email, "");
    EXPECT_EQ(wrongTypes.token, "");
    EXPECT_EQ(wrongTypes.gate, "");
    // A fractional gate code is rejected as a wrong type, not cut down to 3.
    EXPECT_EQ(wrongTypes.gateCode, 0);

    // An integer beyond int keeps its low 32 bits: 4294967295 is 0xFFFFFFFF, which reads as -1. It
    // is neither limited to the largest int nor replaced by 0.
    EXPECT_EQ(readAs<LoginResponse>(R"({"gate_code": 4294967295})").gateCode, -1);
    for (const char* text : {"null", "[]", "\"x\"", "7"}) {
        EXPECT_EQ(readAs<LoginResponse>(text).token, "") << text;
    }
}

}  // namespace
