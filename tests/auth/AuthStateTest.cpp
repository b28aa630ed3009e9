/*
 * Covers the signed-in state, the parser that turns a login message into a profile, and what
 * becomes of a token in memory. The state tests move one object through sign-in, replacement and
 * logout and read it back after each step. The parser tests run tables of accepted and rejected
 * messages. The last two look below the interface: one searches raw object storage for token
 * bytes, the other has threads read and write one shared state to catch mixed profiles.
 */
#include "auth/AuthState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using auth::AuthState;
using auth::UserProfile;
using nlohmann::json;

TEST(AuthStateTest, FreshStateIsSignedOutWithEmptyProfile) {
    AuthState state;
    EXPECT_FALSE(state.isAuthenticated());
    const UserProfile profile = state.getUserProfile();
    EXPECT_EQ(profile.displayName, "");
    EXPECT_EQ(profile.avatar, "");
    EXPECT_FALSE(profile.jwt.has_value());
}

// Signs in twice without a logout between, so a value left over from Ada would show up in Grace's
// profile.
TEST(AuthStateTest, SignInAgainReplacesEverythingAndLogoutEmpties) {
    AuthState state;
    state.setAuthenticated({"Ada", "https://img/ada.png", std::string("token-1")}, "token-1");
    EXPECT_TRUE(state.isAuthenticated());
    EXPECT_EQ(state.getUserProfile().displayName, "Ada");
    EXPECT_EQ(state.getUserProfile().jwt, std::optional<std::string>("token-1"));

    // A profile without a token resets the stored optional token.
    state.setAuthenticated({"Grace", "", std::nullopt}, "token-2");
    const UserProfile replaced = state.getUserProfile();
    EXPECT_EQ(replaced.displayName, "Grace");
    EXPECT_EQ(replaced.avatar, "");
    EXPECT_FALSE(replaced.jwt.has_value());

    state.logout();
    EXPECT_FALSE(state.isAuthenticated());
    const UserProfile cleared = state.getUserProfile();
    EXPECT_EQ(cleared.displayName, "");
    EXPECT_EQ(cleared.avatar, "");
    EXPECT_FALSE(cleared.jwt.has_value());
}

// Names come from the inner profile when it is an object, otherwise from the top level. The token
// is read from the top level in both layouts, and a missing or null one is no error.
TEST(AuthStateTest, ParseUserProfileReadsNamesFromProfileOrTopLevel) {
    struct Case {
        const char* name;
        json message;
        std::string displayName;
        std::string avatar;
        std::optional<std::string> jwt;
    };
    const std::vector<Case> cases = {
        {"inner profile and token",
         {{"action", "login_success"},
          {"jwt", "t"},
          {"profile", {{"display_name", "Ada"}, {"avatar", "a.png"}}}},
         "Ada",
         "a.png",
         "t"},
        {"top level names",
         {{"jwt", "t"}, {"display_name", "Ada"}, {"avatar", "a.png"}},
         "Ada",
         "a.png",
         "t"},
        {"profile not an object is ignored",
         {{"profile", "x"}, {"display_name", "Top"}, {"avatar", ""}},
         "Top",
         "",
         std::nullopt},
        {"null jwt leaves no token",
         {{"jwt", nullptr}, {"display_name", "N"}, {"avatar", "b"}},
         "N",
         "b",
         std::nullopt},
        {"inner profile wins over top level",
         {{"display_name", "Top"}, {"avatar", "t"}, {"profile", {{"display_name", "In"}, {"avatar", "i"}}}},
         "In",
         "i",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UserProfile profile = auth::parseUserProfile(c.message);
        EXPECT_EQ(profile.displayName, c.displayName);
        EXPECT_EQ(profile.avatar, c.avatar);
        EXPECT_EQ(profile.jwt, c.jwt);
    }
}

// A missing member and one of the wrong type raise different nlohmann exceptions, so the check
// names their common base. The incomplete inner object shows that the two levels are not mixed:
// its missing avatar is not taken from the top level, although one is there.
TEST(AuthStateTest, ParseUserProfileRejectsMissingOrMistypedMembers) {
    const std::vector<json> bad = {
        {{"display_name", "Ada"}},                                  // no avatar
        {{"avatar", "a"}},                                          // no display name
        {{"display_name", 5}, {"avatar", "a"}},                     // name not a string
        {{"display_name", "Ada"}, {"avatar", nullptr}},             // avatar null
        {{"jwt", 12}, {"display_name", "Ada"}, {"avatar", "a"}},    // token not a string
        {{"profile", {{"display_name", "Ada"}}}, {"avatar", "a"}},  // inner object incomplete
        json::array({1, 2}),                                        // not an object
    };
    for (const auto& message : bad) {
        SCOPED_TRACE(message.dump());
        EXPECT_THROW(auth::parseUserProfile(message), json::exception);
    }
}

TEST(AuthStateTest, ShownProfileHasNameAndAvatarOnlyWhileSignedIn) {
    AuthState state;
    // Both strings start filled, so the check proves that a refused copy also empties them; a
    // caller that reuses its buffers would otherwise go on showing the former user.
    std::string name = "stale";
    std::string avatar = "stale";
    EXPECT_FALSE(state.copyShownProfile(name, avatar));
    EXPECT_EQ(name, "");
    EXPECT_EQ(avatar, "");

    state.setAuthenticated({"Ada", "https://img/ada.png", std::string("token-1")}, "token-1");
    EXPECT_TRUE(state.copyShownProfile(name, avatar));
    EXPECT_EQ(name, "Ada");
    EXPECT_EQ(avatar, "https://img/ada.png");

    state.logout();
    EXPECT_FALSE(state.copyShownProfile(name, avatar));
    EXPECT_EQ(name, "");
}

// A short token lives inside the profile object itself, so the storage it
// leaves behind can be searched once the copy is gone.
TEST(AuthStateTest, ProfileCopiesWipeTheirTokenWhenReplacedOrReleased) {
    const std::string token = "tok-1234567";  // short enough to stay inside the string
    // Without the first byte, which a move alone already clears.
    const std::string needle = token.substr(1);
    // Searches the bytes of the whole object, so the check does not depend on where the token
    // member lies in it.
    const auto storageHolds = [&](const unsigned char* storage) {
        const unsigned char* end = storage + sizeof(UserProfile);
        return std::search(storage, end, needle.begin(), needle.end()) != end;
    };
    struct Case {
        const char* name;
        void (*release)(UserProfile& profile);
    };
    // Each entry ends the profile's lifetime exactly once, by an explicit destructor call, because
    // an object built by placement new is not destroyed on its own. The loop must therefore not
    // destroy it again. In the move cases the token passes to `taken`, which lies outside the
    // searched storage, so only what the source leaves behind is judged.
    const Case cases[] = {
        {"destroyed", [](UserProfile& profile) { profile.~UserProfile(); }},
        {"assigned a profile without token",
         [](UserProfile& profile) {
             const UserProfile other{"Grace", "", std::nullopt};
             profile = other;
             profile.~UserProfile();
         }},
        {"moved from",
         [](UserProfile& profile) {
             UserProfile taken = std::move(profile);
             profile.~UserProfile();
         }},
        {"move-assigned from",
         [](UserProfile& profile) {
             UserProfile taken;
             taken = std::move(profile);
             profile.~UserProfile();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer belongs to the loop body and outlives the profile built in it, so its bytes
        // can still be looked at after the destructor has run. It needs the type's own alignment
        // for placement new.
        alignas(UserProfile) unsigned char storage[sizeof(UserProfile)];
        auto* profile = new (storage) UserProfile{"Ada", "", token};
        // Guards the test itself: if the string kept its text on the heap, the needle would never
        // be in this storage and the check after the release would pass without proving anything.
        ASSERT_TRUE(storageHolds(storage));
        c.release(*profile);
        EXPECT_FALSE(storageHolds(storage));
    }
}

// Writers on two threads, readers on two more: every profile read is one that
// was written as a whole (or the empty one after logout).
TEST(AuthStateTest, ReadersSeeWholeProfilesWhileTwoThreadsWrite) {
    AuthState state;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};

    auto writer = [&](const std::string& who) {
        for (int i = 0; i < 2000; ++i) {
            state.setAuthenticated({who, "https://img/" + who, "jwt-" + who}, "jwt-" + who);
            // Logs out at i = 0, 7, 14 and so on, 286 times per writer, so readers also meet the
            // change to and from the empty profile.
            if (i % 7 == 0) {
                state.logout();
            }
        }
    };
    auto reader = [&] {
        while (!stop.load()) {
            const UserProfile p = state.getUserProfile();
            const bool empty = p.displayName.empty() && p.avatar.empty() && !p.jwt;
            const bool whole = !p.displayName.empty() && p.avatar == "https://img/" + p.displayName &&
                               p.jwt == "jwt-" + p.displayName;
            // Counted in an atomic and checked once after the joins, as both readers may add to it
            // at the same time.
            if (!empty && !whole) {
                ++torn;
            }
        }
    };

    // The readers start first, so that they are likely to be running already when the writes
    // begin.
    std::thread r1(reader), r2(reader);
    std::thread w1(writer, "alpha"), w2(writer, "beta");
    w1.join();
    w2.join();
    // Set only after both writers are done, so reading goes on through all the writes. The readers
    // loop until they see it, so joining them before this line would hang.
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
