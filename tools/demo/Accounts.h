// The seeded accounts and every sign-in path: direct token, e-mailed code
// (with device tokens that skip it next time), authenticator codes and
// one-use recovery codes, and the gates that send the user to the portal.
// Also the account settings and the time zone, and the limits on guessing:
// wrong passwords cool an account (and a peer address) down for a period
// that doubles until a success, codes and authenticator steps keep their
// wrong tries per account across sign-ins, and a code is mailed at most once
// per cooldown. One mutex guards all state; any thread.
#pragma once

#include "Jwt.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace demo {

// What an endpoint answers: an HTTP status and either the data of a
// successful envelope or an error code and message.
struct Outcome {
    int status = 200;
    nlohmann::json data;
    int errorCode = 0;
    std::string errorMessage;
    int retryAfterSeconds = 0;  // a 429's Retry-After

    static Outcome ok(nlohmann::json data) { return {200, std::move(data), 0, ""}; }
    static Outcome fail(int status, int code, std::string message) {
        return {status, nullptr, code, std::move(message)};
    }
    bool success() const { return errorCode == 0; }
    nlohmann::json envelope() const;
};

struct AccountSeed {
    std::string email, password;
    std::string kind;  // "direct", "email_code", "totp", "gate"
    std::string gate;  // for "gate"
    std::string username, displayName, avatarImage;
    std::optional<std::string> timezone, suggestedTimezone;
    bool profileNested = false;  // channel: names inside "profile" or at the top level
    std::string totpSecret;      // base32, for "totp"
    std::vector<std::string> recoveryCodes;
    std::string exercises;  // which client path it is for (the README table)
};

class Accounts {
public:
    struct Settings {
        std::chrono::seconds resendCooldown{30};
        std::chrono::seconds codeLifetime{600};
        int64_t tokenLifetimeSeconds = 3600;
        std::chrono::seconds lockout{30};  // the first cooling period
    };
    struct PasswordCheck {
        std::optional<std::string> uid;  // set when the password is right
        int retryAfterSeconds = 0;       // set while cooling down: not checked at all
    };

    Accounts(const Jwt& jwt, Settings settings);

    static std::vector<AccountSeed> seeds();
    // Back to the seeded state: gates, codes, device tokens, time zones, and
    // the limits' counters.
    void reset();
    // Moves the clock of codes, sign-ins and cooling periods on (tests);
    // returns the whole offset in milliseconds.
    int64_t advanceClock(std::chrono::milliseconds by);

    // "base" is "https://host:port", for avatar URLs; "peer" the client's address.
    Outcome loginEmail(const std::string& base, const std::string& email, const std::string& password,
                       const std::string& deviceToken, const std::string& peer);
    Outcome verifyEmailCode(const std::string& base, const std::string& email, const std::string& code);
    Outcome resendEmailCode(const std::string& email);
    Outcome emailCodeForEnrollment(const std::string& enrollmentToken);
    Outcome verifyTotp(const std::string& base, const std::string& enrollmentToken, const std::string& code);

    // Private endpoints, for the subject of a verified token.
    Outcome settingsFor(const std::string& base, const std::string& uid);
    Outcome setTimezone(const std::string& uid, const std::string& zone);

    // The portal: password check, the gate of an account and clearing it,
    // the channel's login messages, and its second step.
    PasswordCheck checkPassword(const std::string& email, const std::string& password,
                                const std::string& peer);
    std::optional<std::string> uidForEmail(const std::string& email);
    std::string gateOf(const std::string& uid);
    bool clearGate(const std::string& uid);
    std::string secondFactorOf(const std::string& uid);  // "", "email_code" or "totp"
    // Sends the portal's e-mailed code; false while the cooldown runs.
    bool sendPortalCode(const std::string& uid);
    Outcome verifyPortalCode(const std::string& uid, const std::string& code);
    nlohmann::json loginSuccessMessage(const std::string& base, const std::string& uid);
    std::string issueToken(const std::string& uid);
    std::string emailOf(const std::string& uid);

private:
    using Clock = std::chrono::steady_clock;
    struct PendingCode {
        std::string codeHash;  // empty once spent
        Clock::time_point expires;
        Clock::time_point lastSent;
    };
    // Wrong tries since the last success and the cooling periods they caused.
    struct Throttle {
        int failures = 0;
        int lockouts = 0;
        Clock::time_point lockedUntil{};
        Clock::time_point lastFailure{};
    };
    struct Account {
        std::string uid;
        AccountSeed seed;
        std::string passwordSalt, passwordHash;
        std::string gate;
        std::set<std::string> deviceTokenHashes;
        std::set<std::string> unusedRecoveryCodes;  // normalised
        std::optional<PendingCode> emailCode;       // the e-mail code path
        std::optional<PendingCode> portalCode;      // the browser sign-in's code
        std::optional<PendingCode> totpEmailCode;   // "Email me a code instead"
        int64_t lastTotpStep = -1;
        Throttle passwordThrottle, codeThrottle, totpThrottle;
    };
    struct Enrollment {
        std::string uid;
        Clock::time_point expires;
    };

    Account* find(const std::string& email);                                       // stateMutex held
    Account* findUid(const std::string& uid);                                      // stateMutex held
    nlohmann::json tokenAnswer(const std::string& base, Account& account);         // stateMutex held
    std::string newCode(std::optional<PendingCode>& slot, const std::string& to);  // stateMutex held
    bool mayMail(const std::optional<PendingCode>& slot) const;                    // stateMutex held
    bool checkCode(std::optional<PendingCode>& slot, Throttle& throttle, const std::string& code,
                   Outcome* failure);                      // stateMutex held
    bool checkTotp(Account& a, const std::string& typed);  // stateMutex held; recovery codes too
    // Seconds left of a cooling period, 0 when none; stateMutex held.
    int secondsLocked(const Throttle& t) const;
    void recordFailure(Throttle& t, int allowed);     // stateMutex held
    Throttle& peerThrottle(const std::string& peer);  // stateMutex held
    // The password step: nullopt when it passes, else the 401 or 429 to answer
    // (failures counted). stateMutex held.
    std::optional<Outcome> passwordFailure(Account* a, const std::string& password, const std::string& peer);
    Clock::time_point now() const { return Clock::now() + std::chrono::milliseconds(clockOffsetMs.load()); }
    std::string avatarUrl(const std::string& base, const Account& a) const;

    const Jwt& jwt;
    const Settings settings;

    std::mutex stateMutex;  // guards everything below
    std::vector<Account> accounts;
    std::map<std::string, Enrollment> enrollments;  // by the hash of the enrollment token
    std::map<std::string, Throttle> peers;          // wrong passwords by peer address

    std::atomic<int64_t> clockOffsetMs{0};
};

// IANA-shaped ("Area/City", "UTC", "Etc/GMT+5") and, where the system has a
// zone database, present in it.
bool isKnownTimeZone(const std::string& zone);

}  // namespace demo
