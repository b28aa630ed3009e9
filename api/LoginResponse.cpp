#include "api/LoginResponse.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace {

void readString(const nlohmann::json& json, const char* key, std::string& out) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_string()) {
        out = it->get<std::string>();
    }
}

void readBool(const nlohmann::json& json, const char* key, bool& out) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_boolean()) {
        out = it->get<bool>();
    }
}

}  // namespace

void from_json(const nlohmann::json& json, LoginResponse& response) {
    response = LoginResponse{};
    if (!json.is_object()) {
        return;
    }
    readBool(json, "otp_required", response.otpRequired);
    readBool(json, "totp_required", response.totpRequired);
    readString(json, "email", response.email);
    readString(json, "enrollment_token", response.enrollmentToken);
    readString(json, "step", response.step);
    readString(json, "token", response.token);
    readString(json, "user_id", response.userId);
    readString(json, "username", response.username);
    readString(json, "display_name", response.displayName);
    readString(json, "avatar", response.avatar);
    readString(json, "device_token", response.deviceToken);
    readString(json, "gate", response.gate);

    const auto gateCode = json.find("gate_code");
    if (gateCode != json.end()) {
        if (gateCode->is_number_unsigned()) {
            response.gateCode = static_cast<int32_t>(gateCode->get<uint64_t>());
        } else if (gateCode->is_number_integer()) {
            response.gateCode = static_cast<int32_t>(gateCode->get<int64_t>());
        }
    }
}
