#include "auth/AuthState.h"

#include "platform/SecureWipe.h"

#include <nlohmann/json.hpp>

namespace auth {

void AuthState::setAuthenticated(const UserProfile& newProfile, const std::string& newJwt) {
    std::lock_guard<std::mutex> lock(mutex);
    authenticated = true;
    profile.displayName = newProfile.displayName;
    profile.avatar = newProfile.avatar;
    profile.jwt = newProfile.jwt;
    jwt = newJwt;
}

void AuthState::logout() {
    std::lock_guard<std::mutex> lock(mutex);
    authenticated = false;
    profile.displayName.clear();
    profile.avatar.clear();
    if (profile.jwt) {
        platform::wipeString(*profile.jwt);
    }
    profile.jwt.reset();
    platform::wipeString(jwt);
}

bool AuthState::isAuthenticated() const {
    std::lock_guard<std::mutex> lock(mutex);
    return authenticated;
}

UserProfile AuthState::getUserProfile() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!authenticated) {
        return {};
    }
    return profile;
}

UserProfile parseUserProfile(const nlohmann::json& message) {
    UserProfile result;
    if (message.is_object()) {
        const auto jwt = message.find("jwt");
        if (jwt != message.end() && !jwt->is_null()) {
            result.jwt = jwt->get<std::string>();
        }
    }
    const nlohmann::json* names = &message;
    if (message.is_object()) {
        const auto profile = message.find("profile");
        if (profile != message.end() && profile->is_object()) {
            names = &*profile;
        }
    }
    result.displayName = names->at("display_name").get<std::string>();
    result.avatar = names->at("avatar").get<std::string>();
    return result;
}

}  // namespace auth
