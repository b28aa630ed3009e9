/*
 * Reads a sign-in answer into a record without failing on missing or mistyped members. Two local
 * helpers do the lookup and the type check for flags and texts, and each falls back to the field's
 * default.
 */
#include "api/LoginResponse.h"

#include <nlohmann/json.hpp>

namespace {

// Lenient members: anything but the expected JSON type gives the default.
bool flag(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    // The end check must come first, because the end iterator may not be dereferenced.
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void from_json(const nlohmann::json& j, LoginResponse& response) {
    LoginResponse read;
    // A payload that is not an object, such as null, gives a record of defaults.
    if (j.is_object()) {
        read.otpRequired = flag(j, "otp_required");
        read.totpRequired = flag(j, "totp_required");
        read.email = text(j, "email");
        read.enrollmentToken = text(j, "enrollment_token");
        read.step = text(j, "step");
        read.token = text(j, "token");
        read.userId = text(j, "user_id");
        read.username = text(j, "username");
        read.displayName = text(j, "display_name");
        read.avatar = text(j, "avatar");
        read.deviceToken = text(j, "device_token");
        read.gate = text(j, "gate");
        const auto gateCode = j.find("gate_code");
        // Whole JSON numbers only: 3 is taken, while 3.0 or "3" leaves 0.
        if (gateCode != j.end() && gateCode->is_number_integer()) {
            read.gateCode = gateCode->get<int>();
        }
    }
    // Replaces the whole record, so no token or flag from an earlier answer stays behind.
    response = std::move(read);
}
