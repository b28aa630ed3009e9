// Sign-in answers and channel messages come from the network: the lenient
// reader of the sign-in answer must never throw, the profile reader may only
// throw the JSON library's own errors, and the time zone checks must accept
// any text.
#include "FuzzTarget.h"

#include "api/LoginResponse.h"
#include "auth/AuthState.h"
#include "auth/TimeZone.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_sign_in_messages {

ORBALUNE_FUZZ_TARGET(sign_in_messages) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string zone = chooseTimeZone("", text, text);
    if (!zone.empty() && !isValidTimeZone(zone)) {
        __builtin_trap();
    }

    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        return 0;
    }
    const LoginResponse response = message.get<LoginResponse>();  // never throws
    (void)response;
    try {
        auth::AuthState state;
        const auth::UserProfile profile = auth::parseUserProfile(message);
        state.setAuthenticated(profile, profile.jwt.value_or(""));
        if (!state.isAuthenticated() || state.getUserProfile().displayName != profile.displayName) {
            __builtin_trap();
        }
    } catch (const nlohmann::json::exception&) {
        // Missing or mistyped names: the caller drops the message.
    }
    return 0;
}

}  // namespace fuzz_sign_in_messages
