// Who is signed in during this run: the flag, the profile shown in the header
// and on the profile page, and the token issued at sign-in. One instance,
// shared by the application, the header and the profile page. Written on the
// main thread and on the HTTP worker thread; every operation takes the mutex
// for its whole duration and calls nothing out while holding it but the
// change observer, which must not call back into the state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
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

// What changed, for the observer that keeps the session between runs.
enum class AuthChange {
    SignedIn,   // a sign-in (or a refreshed profile) to keep
    Restored,   // the kept session itself, shown again at start
    SignedOut,  // nothing may be kept any more
};

class AuthState {
public:
    // Called under the state's lock, in the order the changes happen, with
    // the profile and its token (profile.jwt) after the change.
    using ChangeObserver = std::function<void(AuthChange, const UserProfile&)>;

    AuthState() = default;

    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    // Signs in (again), replacing profile and token.
    void setAuthenticated(const UserProfile& profile, const std::string& jwt);
    void logout();
    // Shows a session kept from an earlier run: signed in as after
    // setAuthenticated, reported to the observer as Restored.
    void restore(const UserProfile& profile);
    // Whether the signed-in token is this one (a late answer about an older
    // token leaves a newer sign-in alone).
    bool holdsToken(const std::string& token) const;
    // Set once on the main thread before any other thread uses the state.
    void setChangeObserver(ChangeObserver observer);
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
    std::string jwt;             // guarded by mutex; kept until logout, handed to the observer only
    ChangeObserver observer;
};

// Reads the profile from a sign-in channel message: the names come from its
// "profile" object when it has one, else from the message itself. Throws the
// JSON library's error when "display_name" or "avatar" is missing or not a
// string, or when "jwt" is neither null nor a string.
UserProfile parseUserProfile(const nlohmann::json& message);

}  // namespace auth
