/*
 * Changes the sign-in state under one mutex and gives its callers copies. The token can sit in two
 * places, the state's own jwt and the profile's jwt: setAuthenticated and restore replace both,
 * logout wipes both, and holdsToken compares the state's own. The three changing methods call the
 * observer as their last step, so it sees a finished change. UserProfile wipes its token on
 * assignment and destruction, and parseUserProfile builds one from JSON without touching the
 * state.
 */
#include "auth/AuthState.h"

#include "platform/SecureWipe.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace auth {

UserProfile::UserProfile(std::string displayName, std::string avatar, std::optional<std::string> jwt)
    : displayName(std::move(displayName)), avatar(std::move(avatar)), jwt(std::move(jwt)) {}

UserProfile& UserProfile::operator=(const UserProfile& other) {
    // Without this test, assigning a profile to itself would wipe the token before it could be
    // copied.
    if (this != &other) {
        wipeToken();  // assigning could leave the old bytes in a reused or released buffer
        displayName = other.displayName;
        avatar = other.avatar;
        jwt = other.jwt;
    }
    return *this;
}

UserProfile& UserProfile::operator=(UserProfile&& other) noexcept {
    if (this != &other) {
        wipeToken();
        displayName = std::move(other.displayName);
        avatar = std::move(other.avatar);
        jwt = std::move(other.jwt);
        other.wipeToken();  // a moved-from string may keep its bytes
    }
    return *this;
}

UserProfile::~UserProfile() { wipeToken(); }

void UserProfile::wipeToken() {
    if (jwt) {
        platform::wipeString(*jwt);
        jwt.reset();
    }
}

void AuthState::setAuthenticated(const UserProfile& newProfile, const std::string& newJwt) {
    std::lock_guard<std::mutex> lock(mutex);
    authenticated = true;
    profile = newProfile;
    platform::wipeString(jwt);
    jwt = newJwt;
    if (observer) {
        // The observer gets a copy built around the new token, because profile.jwt is just what
        // newProfile carried and may be unset. The copy wipes its token when it goes out of scope
        // after the call.
        UserProfile kept(profile.displayName, profile.avatar, jwt);
        observer(AuthChange::SignedIn, kept);
    }
}

void AuthState::restore(const UserProfile& kept) {
    std::lock_guard<std::mutex> lock(mutex);
    authenticated = true;
    profile = kept;
    platform::wipeString(jwt);
    // A kept profile without a token leaves this empty, and holdsToken then matches nothing.
    jwt = kept.jwt.value_or("");
    if (observer) {
        observer(AuthChange::Restored, profile);
    }
}

void AuthState::logout() {
    std::lock_guard<std::mutex> lock(mutex);
    authenticated = false;
    profile.displayName.clear();
    profile.avatar.clear();
    profile.wipeToken();
    platform::wipeString(jwt);
    if (observer) {
        observer(AuthChange::SignedOut, profile);
    }
}

bool AuthState::holdsToken(const std::string& token) const {
    std::lock_guard<std::mutex> lock(mutex);
    return authenticated && !token.empty() && jwt == token;
}

void AuthState::setChangeObserver(ChangeObserver newObserver) {
    std::lock_guard<std::mutex> lock(mutex);
    observer = std::move(newObserver);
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

bool AuthState::copyShownProfile(std::string& displayName, std::string& avatar) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!authenticated) {
        displayName.clear();
        avatar.clear();
        return false;
    }
    displayName.assign(profile.displayName);
    avatar.assign(profile.avatar);
    return true;
}

UserProfile parseUserProfile(const nlohmann::json& message) {
    UserProfile result;
    if (message.is_object()) {
        const auto jwt = message.find("jwt");
        if (jwt != message.end() && !jwt->is_null()) {
            result.jwt = jwt->get<std::string>();
        }
    }
    // The names and the token may come from different levels. For {"jwt": "t", "profile":
    // {"display_name": "Ann", "avatar": ""}} the token is read from the outer object and the names
    // from the inner one. A "profile" that is null or not an object is passed over, and the outer
    // object must then hold the names.
    const nlohmann::json* names = &message;
    if (message.is_object()) {
        const auto profile = message.find("profile");
        if (profile != message.end() && profile->is_object()) {
            names = &*profile;
        }
    }
    // A message that is not an object also ends here, since at() throws for it. When either line
    // throws, the destructor of result wipes a token already read.
    result.displayName = names->at("display_name").get<std::string>();
    result.avatar = names->at("avatar").get<std::string>();
    return result;
}

}  // namespace auth
