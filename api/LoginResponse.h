// The data record of every sign-in endpoint. Reading is lenient: a missing
// member, a null or a member of another JSON type gives the default, never an
// error. Holds the JWT and the device token: never log it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

struct LoginResponse {
    // What the next step is
    bool otpRequired = false;   // "otp_required": a code was e-mailed
    bool totpRequired = false;  // "totp_required": an authenticator or recovery code is needed
    std::string email;
    std::string enrollmentToken;
    std::string step;

    // Completion
    std::string token;  // the JWT; non-empty completes the sign-in
    std::string userId;
    std::string username;
    std::string displayName;
    std::string avatar;
    std::string deviceToken;
    std::string gate;  // non-empty: the account must finish something on the web portal
    int gateCode = 0;
};

void from_json(const nlohmann::json& j, LoginResponse& response);
