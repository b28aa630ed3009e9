/*
 * Checks how a login reply in JSON becomes a LoginResponse through the JSON library's conversion.
 * Unlike a strict reader it does not throw on the payloads tried here: a member of the wrong type
 * leaves its default, and so does a payload that is no object.
 */
#include "api/LoginResponse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(LoginResponseTest, ReadsEveryMember) {
    const json data = {{"otp_required", true},    {"totp_required", true}, {"email", "a@b.c"},
                       {"enrollment_token", "e"}, {"step", "totp"},        {"token", "jwt"},
                       {"user_id", "u1"},         {"username", "ada"},     {"display_name", "Ada"},
                       {"avatar", "https://i/a"}, {"device_token", "d"},   {"gate", "legal_required"},
                       {"gate_code", 3}};
    const auto r = data.get<LoginResponse>();
    EXPECT_TRUE(r.otpRequired);
    EXPECT_TRUE(r.totpRequired);
    EXPECT_EQ(r.email, "a@b.c");
    EXPECT_EQ(r.enrollmentToken, "e");
    EXPECT_EQ(r.step, "totp");
    EXPECT_EQ(r.token, "jwt");
    EXPECT_EQ(r.userId, "u1");
    EXPECT_EQ(r.username, "ada");
    EXPECT_EQ(r.displayName, "Ada");
    EXPECT_EQ(r.avatar, "https://i/a");
    EXPECT_EQ(r.deviceToken, "d");
    EXPECT_EQ(r.gate, "legal_required");
    EXPECT_EQ(r.gateCode, 3);
}

// Nothing is converted between kinds: the number 1 is not true, the text "true" is not a boolean,
// and 2.5 is not cut to 2 but gives 0.
TEST(LoginResponseTest, WrongTypesNullsAndNonObjectsGiveDefaults) {
    const json payloads[] = {
        {{"otp_required", 1},
         {"totp_required", "true"},
         {"token", 5},
         {"email", nullptr},
         {"gate", json::array()},
         {"gate_code", 2.5},
         {"display_name", {{"x", 1}}}},
        json(),
        json("token"),
        json::array({1}),
        json::object(),
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.dump());
        const auto r = payload.get<LoginResponse>();
        EXPECT_FALSE(r.otpRequired);
        EXPECT_FALSE(r.totpRequired);
        EXPECT_EQ(r.token, "");
        EXPECT_EQ(r.email, "");
        EXPECT_EQ(r.gate, "");
        EXPECT_EQ(r.displayName, "");
        EXPECT_EQ(r.gateCode, 0);
    }
}

// JSON keeps negative and unsigned integers as different kinds, and both must be accepted. A value
// too large for int is cast, not refused: with 32 bits, 4000000000 becomes -294967296.
TEST(LoginResponseTest, GateCodeTakesSignedAndUnsignedIntegers) {
    EXPECT_EQ(json({{"gate_code", -7}}).get<LoginResponse>().gateCode, -7);
    EXPECT_EQ(json({{"gate_code", 4000000000u}}).get<LoginResponse>().gateCode,
              static_cast<int>(4000000000u));
}

}  // namespace
