// The data record of every sign-in endpoint (e-mail and password, e-mailed
// code, resend, authenticator e-mail, authenticator code). A plain value read
// leniently from the envelope's "data": nothing in it can fail the reading.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace api {

struct LoginResponse {
    // What the service asks for next
    bool otpRequired = false;   // "otp_required": a code was e-mailed
    bool totpRequired = false;  // "totp_required": authenticator or recovery code
    std::string enrollmentToken;
    std::string step;

    // The signed-in account, when "token" is not empty
    std::string token;
    std::string userId;
    std::string username;
    std::string email;
    std::string displayName;
    std::string avatar;
    std::string deviceToken;

    // Something to finish on the web portal first
    std::string gate;
    int gateCode = 0;
};

// Missing members, nulls and members of another JSON type keep their
// defaults; a payload that is not an object gives the default record.
void from_json(const nlohmann::json& json, LoginResponse& response);

}  // namespace api
