// Who is signed in during this run: the flag, the profile shown in the header
// and on the profile page, and the token issued at sign-in. One instance,
// shared by the application, the header and the profile page. Written on the
// main thread and on the HTTP worker thread; every operation takes the mutex
// for its whole duration and calls nothing out while holding it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace auth {

// A copy of the profile. It may hold the token, so every copy wipes the token
// when it is replaced or released.
struct UserProfile {
    std::string displayName;         // may be empty
    std::string avatar;              // absolute image URL; may be empty
    std::optional<std::string> jwt;  // set when the source carried a token

    UserProfile() = default;
    UserProfile(std::string displayName, std::string avatar, std::optional<std::string> jwt = std::nullopt);
    UserProfile(const UserProfile&) = default;
    UserProfile(UserProfile&&) noexcept = default;
    UserProfile& operator=(const UserProfile& other);
    UserProfile& operator=(UserProfile&& other) noexcept;
    ~UserProfile();

    // Wipes the token and forgets it.
    void wipeToken();
};

class AuthState {
public:
    AuthState() = default;

    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    // Signs in (again), replacing profile and token.
    void setAuthenticated(const UserProfile& profile, const std::string& jwt);
    void logout();
    bool isAuthenticated() const;
    // A copy of the profile while signed in; the empty profile otherwise.
    UserProfile getUserProfile() const;
    // What the header draws, without the token: the name and the avatar URL
    // are assigned into the caller's strings (both emptied while signed out),
    // so that a caller reading every frame reuses their storage. Returns
    // whether the user is signed in.
    bool copyShownProfile(std::string& displayName, std::string& avatar) const;

private:
    mutable std::mutex mutex;
    bool authenticated = false;  // guarded by mutex
    UserProfile profile;         // guarded by mutex
    std::string jwt;             // guarded by mutex; kept until logout, never handed out
};

// Reads the profile from a sign-in channel message: the names come from its
// "profile" object when it has one, else from the message itself. Throws the
// JSON library's error when "display_name" or "avatar" is missing or not a
// string, or when "jwt" is neither null nor a string.
UserProfile parseUserProfile(const nlohmann::json& message);

}  // namespace auth
