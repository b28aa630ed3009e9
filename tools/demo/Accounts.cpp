/*
 * Signs in a fixed set of demo accounts and answers questions about them, with account state kept
 * in memory. A sign-in starts in loginEmail, which checks the password and then either returns a
 * token or asks for an e-mailed or authenticator code that verifyEmailCode or verifyTotp
 * completes. Wrong passwords and codes feed Throttle records, whose waits grow with repeated
 * failures. Public methods that read or change accounts take stateMutex themselves, while the
 * helpers they call expect it to be held already. Pointers from find and findUid are therefore
 * used only under that lock, since reset rebuilds the list.
 */
#include "Accounts.h"

#include "Crypto.h"
#include "Log.h"
#include "Totp.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace demo {
namespace {

using nlohmann::json;

// Counts wrong codes per throttle, not per code, so asking for a new code does not give five fresh
// tries.
constexpr int kMaxCodeAttempts = 5;
constexpr int kAccountPasswordAttempts = 5;
// Higher than the account allowance because a peer's count adds up its wrong passwords over all
// addresses, including ones that have no account.
constexpr int kPeerPasswordAttempts = 20;
// Caps the growth of a lockout at 1024 times the configured period, and keeps the shift in
// recordFailure well inside the range of int.
constexpr int kMaxLockoutDoublings = 10;
// Fixed when the password is accepted: neither a wrong code nor asking for an e-mailed one extends
// it.
constexpr auto kEnrollmentLifetime = std::chrono::minutes(10);
constexpr size_t kEnrollmentsPerAccount = 3;
// A peer's wrong passwords are forgotten after this long without one; the
// map of peers is trimmed beyond its size.
constexpr auto kPeerMemory = std::chrono::minutes(15);
// A bound on memory, as each new peer that tries a password adds an entry.
constexpr size_t kMaxPeers = 4096;

std::string waitText(int seconds) {
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Applied both when reset stores the codes and when checkTotp looks one up, so the two sides must
// keep using the same form. "Alpha-River 4821" and "alpha-river-4821" both become
// "alphariver4821".
std::string normaliseRecoveryCode(const std::string& code) {
    std::string out;
    for (unsigned char c : code) {
        if (c == '-' || c == ' ') continue;
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    // Blank input has to leave here, because substr with npos as its start would throw.
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::string lowerAscii(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of
    // non-ASCII text can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Wraps the result as the JSON body, holding either data or an error object, never both.
// retryAfterSeconds is not part of it, so a caller that wants to pass the wait on must read that
// field.
json Outcome::envelope() const {
    if (success()) return {{"success", true}, {"data", data}};
    return {{"success", false}, {"error", {{"code", errorCode}, {"message", errorMessage}}}};
}

// Checks the spelling first and the system's zone database second, so the name is used in a path
// only after its characters have been restricted.
bool isKnownTimeZone(const std::string& zone) {
    // "UTC", "GMT", or "Area/Location[/Sub]" with the characters zone names use.
    if (zone == "UTC" || zone == "GMT") return true;
    if (zone.size() > 64 || zone.find("..") != std::string::npos) return false;
    std::vector<std::string> parts;
    size_t start = 0;
    // Collects the parts that end in a slash; the rest after the last slash is added below.
    // "America/Argentina/Buenos_Aires" gives three parts, and a trailing slash leaves an empty
    // last part, which is refused.
    for (size_t slash; (slash = zone.find('/', start)) != std::string::npos; start = slash + 1) {
        parts.push_back(zone.substr(start, slash - start));
    }
    parts.push_back(zone.substr(start));
    if (parts.size() < 2 || parts.size() > 3) return false;
    const std::string& area = parts[0];
    // The area must start with a capital, so "europe/Berlin" fails even where the file system
    // ignores case.
    if (area.size() < 2 || area[0] < 'A' || area[0] > 'Z') return false;
    for (char c : area) {
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].empty()) return false;
        // Digits and signs are allowed after the area only, for names such as "Etc/GMT+1".
        for (char c : parts[i]) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-')
                return false;
        }
    }
    struct stat st {};
    if (::stat("/usr/share/zoneinfo", &st) != 0) return true;  // no database to ask
    // Must be a regular file: "America/Argentina" passes the spelling rules but is a directory
    // there, not a zone.
    return ::stat(("/usr/share/zoneinfo/" + zone).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Builds the accounts afresh on each call, so reset can alter and move its copies. The values are
// positional and must follow the field order of AccountSeed. The order of the entries matters too,
// because reset numbers the uids by it: the first is user-2001, and inserting an entry shifts
// those after it.
std::vector<AccountSeed> Accounts::seeds() {
    std::vector<AccountSeed> s;
    auto add = [&](AccountSeed seed) { s.push_back(std::move(seed)); };
    add({"direct@orbalune.test",
         "direct-demo-1",
         "direct",
         "",
         "dana",
         "Dana Direct",
         "avatar-dana-face-128x128.png",
         "Europe/Berlin",
         std::nullopt,
         true,
         "",
         {},
         "a token at once; has a time zone"});
    // The "email_code" kind is what loginEmail, verifyEmailCode and resendEmailCode test for; the
    // other kinds never get a code through that path.
    add({"code@orbalune.test",
         "code-demo-1",
         "email_code",
         "",
         "cody",
         "Cody Code",
         "avatar-cody-face-128x128.jpg",
         std::nullopt,
         "America/New_York",
         false,
         "",
         {},
         "an e-mailed code, then a device token that skips it; no time zone, a suggested one"});
    // The recovery codes are written with hyphens for people to read; reset stores them without.
    add({"totp@orbalune.test",
         "totp-demo-1",
         "totp",
         "",
         "tess",
         "Tess Totp ✓",
         "avatar-tess-face-128x128.gif",
         std::nullopt,
         std::nullopt,
         true,
         "ORBALUNEDEMOTOTPSECRETKEY2345672",
         {"alpha-river-4821", "bravo-stone-7305", "comet-field-1946", "delta-cloud-5570", "ember-grove-3168"},
         "an authenticator code, a recovery code or \"Email me a code instead\"; no time zone"});
    // loginEmail has no branch for the kind "gate". Such an account gets its token like a direct
    // one, and the gate name in the next field is what adds the gate to the answer.
    add({"legal@orbalune.test",
         "legal-demo-1",
         "gate",
         "legal_required",
         "lena",
         "Lena Legal",
         "avatar-lena-face-128x128.png",
         "Europe/Paris",
         std::nullopt,
         false,
         "",
         {},
         "the gate legal_required"});
    // While this gate is open settingsFor reports setup_completed as false. The empty names come
    // out as null there, but as empty strings in tokenAnswer.
    add({"setup@orbalune.test",
         "setup-demo-1",
         "gate",
         "setup_required",
         "",
         "",
         "avatar-setup-face-128x128.png",
         std::nullopt,
         std::nullopt,
         false,
         "",
         {},
         "the gate setup_required"});
    add({"choice@orbalune.test",
         "choice-demo-1",
         "gate",
         "authenticator_choice_required",
         "chris",
         "Chris Choice",
         "avatar-chris-face-128x128.bmp",
         "Asia/Seoul",
         std::nullopt,
         true,
         "",
         {},
         "the gate authenticator_choice_required"});
    // The name matches none of those tokenAnswer numbers, so it is sent with gate_code 99.
    add({"gate@orbalune.test",
         "gate-demo-1",
         "gate",
         "region_review_required",
         "gus",
         "Gus Gate",
         "avatar-gus-face-128x128.tga",
         std::nullopt,
         std::nullopt,
         false,
         "",
         {},
         "a gate the client does not know"});
    add({"newbie@orbalune.test",
         "newbie-demo-1",
         "direct",
         "",
         "nico",
         "Nico Newbie",
         "avatar-nico-face-128x128.png",
         std::nullopt,
         std::nullopt,
         false,
         "",
         {},
         "a token at once; no time zone and no suggestion"});
    add({"traveller@orbalune.test",
         "traveller-demo-1",
         "direct",
         "",
         "tove",
         "Tove Traveller",
         "avatar-tove-face-128x128.jpg",
         std::nullopt,
         "Asia/Tokyo",
         true,
         "",
         {},
         "a token at once; no time zone, the suggestion Asia/Tokyo"});
    add({"nameless@orbalune.test",
         "nameless-demo-1",
         "direct",
         "",
         "",
         "",
         "avatar-nameless-face-128x128.png",
         "UTC",
         std::nullopt,
         false,
         "",
         {},
         "a token at once with an empty display name"});
    add({"longname@orbalune.test",
         "longname-demo-1",
         "direct",
         "",
         "maxi",
         "Maximiliana Theodora Wilhelmina von Hohenzollern-Sigmaringen",
         "avatar-maxi-face-128x128.png",
         "Europe/Vienna",
         std::nullopt,
         false,
         "",
         {},
         "a token at once with a display name of 60 characters"});
    // Addresses in the list must be lower case, since find lowers only what the user typed and
    // then compares exactly.
    return s;
}

Accounts::Accounts(const Jwt& jwt, Settings settings) : jwt(jwt), settings(settings) { reset(); }

// Puts every account back to its seed, which also drops device tokens, pending codes, lockouts,
// cleared gates and changed time zones. The uids come out the same each time, so a uid handed out
// before a reset still finds its account. The clock offset is left as it is. It takes the lock, so
// it must not be called with stateMutex held.
void Accounts::reset() {
    std::lock_guard<std::mutex> lock(stateMutex);
    accounts.clear();
    enrollments.clear();
    peers.clear();
    int n = 0;
    for (auto& seed : seeds()) {
        Account a;
        a.uid = "user-" + std::to_string(2001 + n++);
        a.passwordSalt = randomHex(16);
        // The salt goes in front of the password; passwordFailure has to join them in the same
        // order.
        a.passwordHash = sha256Hex(a.passwordSalt + seed.password);
        // The gate is copied out of the seed because clearGate empties this copy.
        a.gate = seed.gate;
        for (const auto& code : seed.recoveryCodes) a.unusedRecoveryCodes.insert(normaliseRecoveryCode(code));
        seed.password.clear();  // only the salted hash is kept
        a.seed = std::move(seed);
        accounts.push_back(std::move(a));
    }
}

// Returns the total offset after the change, not the step: from zero, two calls with 1000 ms
// return 1000 and then 2000.
int64_t Accounts::advanceClock(std::chrono::milliseconds by) { return clockOffsetMs += by.count(); }

// Zero means not locked, which is why a remainder is rounded up: 0.2 seconds left gives 1, and
// 12.2 gives 13. Rounding down would open the lock early.
int Accounts::secondsLocked(const Throttle& t) const {
    const auto left = t.lockedUntil - now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

// Counts one wrong try and locks once the allowance is used up. Callers check secondsLocked first,
// so tries made during a lockout are refused without being counted.
void Accounts::recordFailure(Throttle& t, int allowed) {
    t.lastFailure = now();
    // Past the allowance every further wrong try starts a longer period.
    if (++t.failures < allowed) return;
    // With a lockout of 30 seconds and 5 tries allowed, the fifth failure locks for 30 seconds,
    // the sixth for 60 and the seventh for 120. The failure count is not reset when a lockout
    // ends; only replacing the Throttle does that.
    t.lockedUntil = now() + settings.lockout * (1 << std::min(t.lockouts, kMaxLockoutDoublings));
    ++t.lockouts;
}

// Finds or creates the record for a peer. The reference points into the map, so it must not be
// kept past another call, which may erase entries.
Accounts::Throttle& Accounts::peerThrottle(const std::string& peer) {
    const auto current = now();
    // The sweep runs only when a new peer would push the map over its size; a known peer adds
    // nothing and skips it.
    if (peers.size() >= kMaxPeers && !peers.count(peer)) {
        for (auto it = peers.begin(); it != peers.end();) {
            const bool stale =
                it->second.lockedUntil <= current && current - it->second.lastFailure > kPeerMemory;
            it = stale ? peers.erase(it) : std::next(it);
        }
        // If no entry was stale, one is dropped anyway so that the size limit holds.
        if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
    }
    Throttle& t = peers[peer];
    // The lock is tested as well as the age because a doubled lockout can last longer than
    // kPeerMemory and must not be forgotten while it runs.
    if (t.lockedUntil <= current && t.failures > 0 && current - t.lastFailure > kPeerMemory) t = Throttle{};
    return t;
}

// Returns nothing when the password is right, and the refusal otherwise. A null account is allowed
// and always ends in a refusal, so callers may use the account pointer once this returns empty.
std::optional<Outcome> Accounts::passwordFailure(Account* a, const std::string& password,
                                                 const std::string& peer) {
    Throttle& byPeer = peerThrottle(peer);
    // The longer wait counts: 12 seconds for the peer and 40 for the account give 40. The check
    // comes before the password is compared, so even the right one is refused during a lockout.
    const int wait = std::max(secondsLocked(byPeer), a ? secondsLocked(a->passwordThrottle) : 0);
    if (wait > 0) {
        Outcome o =
            Outcome::fail(429, 4290, "Too many failed sign-ins. Try again in " + waitText(wait) + ".");
        o.retryAfterSeconds = wait;
        return o;
    }
    // An unknown address and a wrong password get the same answer and both count against the peer,
    // so the reply does not tell which it was.
    if (!a || !constantTimeEquals(sha256Hex(a->passwordSalt + password), a->passwordHash)) {
        recordFailure(byPeer, kPeerPasswordAttempts);
        if (a) {
            recordFailure(a->passwordThrottle, kAccountPasswordAttempts);
            // Equality rather than "at least" logs the first lockout only; the count keeps rising
            // on later failures.
            if (a->passwordThrottle.failures == kAccountPasswordAttempts)
                logInfo("Sign-in of %s cooled down after %d wrong passwords", a->seed.email.c_str(),
                        kAccountPasswordAttempts);
        }
        return Outcome::fail(401, 4010, "The e-mail address or password is not correct.");
    }
    // Only the account's record is cleared. The peer's count stays, so signing in to one account
    // does not renew the allowance for trying others.
    a->passwordThrottle = Throttle{};
    return std::nullopt;
}

Accounts::Account* Accounts::find(const std::string& email) {
    const std::string wanted = lowerAscii(trimmed(email));
    for (auto& a : accounts) {
        if (a.seed.email == wanted) return &a;
    }
    return nullptr;
}

Accounts::Account* Accounts::findUid(const std::string& uid) {
    for (auto& a : accounts) {
        if (a.uid == uid) return &a;
    }
    return nullptr;
}

std::string Accounts::avatarUrl(const std::string& base, const Account& a) const {
    return base + "/images/" + a.seed.avatarImage;
}

// Builds the answer of a completed sign-in. An open gate does not hold the token back: it adds the
// gate's name and number and turns the step from "done" to "gate".
json Accounts::tokenAnswer(const std::string& base, Account& a) {
    json data = {{"token", jwt.issue(a.uid, a.seed.email, settings.tokenLifetimeSeconds)},
                 {"user_id", a.uid},
                 {"username", a.seed.username},
                 {"display_name", a.seed.displayName},
                 {"avatar", avatarUrl(base, a)},
                 {"email", a.seed.email},
                 {"step", "done"}};
    if (!a.gate.empty()) {
        data["gate"] = a.gate;
        data["gate_code"] = a.gate == "legal_required"                  ? 1
                            : a.gate == "setup_required"                ? 2
                            : a.gate == "authenticator_choice_required" ? 3
                                                                        : 99;
        data["step"] = "gate";
    }
    return data;
}

// Replaces whatever was in the slot, so an earlier code stops working at once. Only the hash is
// kept; the code itself goes out by printMail. Callers check the cooldown beforehand.
std::string Accounts::newCode(std::optional<PendingCode>& slot, const std::string& to) {
    const std::string code = randomDigits(6);
    const auto current = now();
    slot = PendingCode{sha256Hex(code), current + settings.codeLifetime, current};
    printMail(to, code);
    return code;
}

// A slot that was never used may always mail. A used or voided code still counts here, because its
// slot keeps lastSent.
bool Accounts::mayMail(const std::optional<PendingCode>& slot) const {
    return !slot || now() - slot->lastSent >= settings.resendCooldown;
}

// Checks a code against one slot and one throttle, filling in failure only when it returns false.
// The order is lockout, expiry, then comparison.
bool Accounts::checkCode(std::optional<PendingCode>& slot, Throttle& throttle, const std::string& code,
                         Outcome* failure) {
    if (const int wait = secondsLocked(throttle)) {
        *failure =
            Outcome::fail(429, 4013, "Too many wrong codes. Ask for a new one in " + waitText(wait) + ".");
        failure->retryAfterSeconds = wait;
        return false;
    }
    // An expired code is reported once with 4012 and not counted as a wrong try. The hash is then
    // empty, so the next attempt falls to the check below and is counted.
    if (slot && !slot->codeHash.empty() && now() > slot->expires) {
        slot->codeHash.clear();
        *failure = Outcome::fail(401, 4012, "That code has expired. Ask for a new one.");
        return false;
    }
    if (!slot || slot->codeHash.empty() || !constantTimeEquals(sha256Hex(trimmed(code)), slot->codeHash)) {
        recordFailure(throttle, kMaxCodeAttempts);
        // The try that starts a lockout also voids the code, so waiting it out is not enough to go
        // on guessing the same one.
        if (secondsLocked(throttle) > 0 && slot) slot->codeHash.clear();  // a new code is needed
        *failure = Outcome::fail(401, 4011, "That code is not valid. Check it and try again.");
        return false;
    }
    slot->codeHash.clear();  // one use; the slot keeps when it was sent
    throttle = Throttle{};
    return true;
}

// Expects trimmed input and leaves lockouts and failure counts to its callers. Accepting a code
// changes the account, so it must be called once per attempt.
bool Accounts::checkTotp(Account& a, const std::string& typed) {
    // An authenticator code of the previous, current or next 30-second step,
    // each step accepted once.
    std::string key;
    // Only six digits can be an authenticator code. Other input, and six digits that match no
    // step, go on to the recovery codes.
    if (typed.size() == 6 && typed.find_first_not_of("0123456789") == std::string::npos &&
        base32Decode(a.seed.totpSecret, key) && !key.empty()) {
        // Read from the system time directly, without the offset of advanceClock, so the codes
        // keep matching a real authenticator. At 95 seconds the step is 3, and steps 2, 3 and 4
        // are tried.
        const int64_t step = static_cast<int64_t>(std::time(nullptr)) / 30;
        for (int64_t s = step - 1; s <= step + 1; ++s) {
            // Accepting a step also closes the earlier ones: after a code of step 4, those of
            // steps 2 and 3 are refused.
            if (s > a.lastTotpStep && constantTimeEquals(totpCode(key, s), typed)) {
                a.lastTotpStep = s;
                return true;
            }
        }
    }
    // A recovery code, each once.
    auto r = a.unusedRecoveryCodes.find(normaliseRecoveryCode(typed));
    if (r != a.unusedRecoveryCodes.end()) {
        a.unusedRecoveryCodes.erase(r);
        logInfo("A recovery code of %s was used; %zu left", a.seed.email.c_str(),
                a.unusedRecoveryCodes.size());
        return true;
    }
    return false;
}

// First stage of a sign-in. The password is checked for every kind of account, and a device token
// replaces only the e-mailed code, never the password.
Outcome Accounts::loginEmail(const std::string& base, const std::string& email, const std::string& password,
                             const std::string& deviceToken, const std::string& peer) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = find(email);
    if (auto failure = passwordFailure(a, password, peer)) return *failure;
    const std::string& kind = a->seed.kind;
    if (kind == "email_code") {
        if (!deviceToken.empty() && a->deviceTokenHashes.count(sha256Hex(deviceToken))) {
            return Outcome::ok(tokenAnswer(base, *a));
        }
        // Within the cooldown the code already mailed stays the one to enter.
        if (mayMail(a->emailCode)) newCode(a->emailCode, a->seed.email);
        return Outcome::ok({{"otp_required", true}, {"email", a->seed.email}, {"step", "email_code"}});
    }
    if (kind == "totp") {
        // Expired sign-ins go, and an account keeps only its newest few.
        const auto current = now();
        // Holding iterators while others are erased works because erasing from a std::map leaves
        // the remaining iterators valid.
        std::vector<std::map<std::string, Enrollment>::iterator> own;
        for (auto it = enrollments.begin(); it != enrollments.end();) {
            if (current > it->second.expires) {
                it = enrollments.erase(it);
                continue;
            }
            if (it->second.uid == a->uid) own.push_back(it);
            ++it;
        }
        std::sort(own.begin(), own.end(),
                  [](auto x, auto y) { return x->second.expires < y->second.expires; });
        // Makes room for the one added below. With three open sign-ins the oldest goes, leaving
        // two plus the new one; with two, none goes.
        for (size_t i = 0; i + kEnrollmentsPerAccount <= own.size(); ++i) enrollments.erase(own[i]);
        const std::string enrollmentToken = randomHex(24);
        // Stored under the hash of the token, so later calls must hash what they receive to find
        // it. The plain token exists only in the answer.
        enrollments[sha256Hex(enrollmentToken)] = Enrollment{a->uid, current + kEnrollmentLifetime};
        return Outcome::ok({{"totp_required", true},
                            {"enrollment_token", enrollmentToken},
                            {"email", a->seed.email},
                            {"step", "totp"}});
    }
    return Outcome::ok(tokenAnswer(base, *a));
}

// Second stage for "email_code" accounts. Besides the token it hands out a new device token, of
// which only the hash is kept; loginEmail accepts it in place of a code until the accounts are
// reset.
Outcome Accounts::verifyEmailCode(const std::string& base, const std::string& email,
                                  const std::string& code) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = find(email);
    Outcome failure;
    if (!a || a->seed.kind != "email_code") {
        return Outcome::fail(401, 4011, "That code is not valid. Check it and try again.");
    }
    if (!checkCode(a->emailCode, a->codeThrottle, code, &failure)) return failure;
    json data = tokenAnswer(base, *a);
    const std::string deviceToken = randomHex(32);
    a->deviceTokenHashes.insert(sha256Hex(deviceToken));
    data["device_token"] = deviceToken;
    return Outcome::ok(data);
}

// Needs no password but works only after loginEmail has created the slot, so it cannot start a
// sign-in by itself.
Outcome Accounts::resendEmailCode(const std::string& email) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = find(email);
    if (!a || a->seed.kind != "email_code" || !a->emailCode) {
        return Outcome::fail(400, 4015,
                             "No sign-in is waiting for a code. Sign in with your password first.");
    }
    const auto waited = now() - a->emailCode->lastSent;
    if (waited < settings.resendCooldown) {
        // Whole seconds are cut off and one added, so the caller never returns too early: with a
        // cooldown of 30 seconds and 10.4 waited, 19.6 are left and 20 is reported.
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(settings.resendCooldown - waited).count() + 1;
        Outcome o = Outcome::fail(429, 4290,
                                  "Wait " + std::to_string(left) + " seconds before sending another code.");
        o.retryAfterSeconds = static_cast<int>(left);
        return o;
    }
    newCode(a->emailCode, a->seed.email);
    return Outcome::ok({{"otp_required", true}, {"email", a->seed.email}, {"step", "email_code"}});
}

// Mails a code that verifyTotp accepts in place of the authenticator's. The enrollment token
// stands for the password already given and stays valid for that next call. The slot belongs to
// the account, so its sign-ins share one code and one cooldown.
Outcome Accounts::emailCodeForEnrollment(const std::string& enrollmentToken) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = enrollments.find(sha256Hex(enrollmentToken));
    if (it == enrollments.end() || now() > it->second.expires) {
        if (it != enrollments.end()) enrollments.erase(it);
        return Outcome::fail(401, 4014, "This sign-in has expired. Start again with your password.");
    }
    Account* a = findUid(it->second.uid);
    if (!a) return Outcome::fail(401, 4014, "This sign-in has expired. Start again with your password.");
    if (!mayMail(a->totpEmailCode)) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(
                              settings.resendCooldown - (now() - a->totpEmailCode->lastSent))
                              .count() +
                          1;
        Outcome o = Outcome::fail(429, 4290,
                                  "Wait " + std::to_string(left) + " seconds before sending another code.");
        o.retryAfterSeconds = static_cast<int>(left);
        return o;
    }
    newCode(a->totpEmailCode, a->seed.email);
    return Outcome::ok({{"totp_required", true}, {"email", a->seed.email}, {"step", "totp"}});
}

// Second stage for "totp" accounts. Accepts an authenticator code, a recovery code or the mailed
// code, in that order. A wrong code keeps the enrollment for another try; success removes it, so
// one enrollment yields one token.
Outcome Accounts::verifyTotp(const std::string& base, const std::string& enrollmentToken,
                             const std::string& code) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = enrollments.find(sha256Hex(enrollmentToken));
    if (it == enrollments.end() || now() > it->second.expires) {
        if (it != enrollments.end()) enrollments.erase(it);
        return Outcome::fail(401, 4014, "This sign-in has expired. Start again with your password.");
    }
    Account* a = findUid(it->second.uid);
    if (!a) return Outcome::fail(401, 4014, "This sign-in has expired. Start again with your password.");
    // The wrong tries count for the account, whichever sign-in they came through.
    if (const int wait = secondsLocked(a->totpThrottle)) {
        Outcome o = Outcome::fail(429, 4013, "Too many wrong codes. Try again in " + waitText(wait) + ".");
        o.retryAfterSeconds = wait;
        return o;
    }
    const std::string typed = trimmed(code);
    bool accepted = checkTotp(*a, typed);
    // The code e-mailed instead, once.
    PendingCode* mailed = a->totpEmailCode ? &*a->totpEmailCode : nullptr;
    // Tested only if the first check failed, so a mailed code is not used up when another one was
    // accepted. An expired one gets the same answer as a wrong one.
    if (!accepted && mailed && !mailed->codeHash.empty() && now() <= mailed->expires &&
        constantTimeEquals(sha256Hex(typed), mailed->codeHash)) {
        mailed->codeHash.clear();
        accepted = true;
    }
    if (!accepted) {
        recordFailure(a->totpThrottle, kMaxCodeAttempts);
        return Outcome::fail(401, 4011, "That code is not valid. Check it and try again.");
    }
    a->totpThrottle = Throttle{};
    enrollments.erase(it);
    return Outcome::ok(tokenAnswer(base, *a));
}

// A missing time zone or name is sent as null, while suggested_timezone is left out altogether
// when there is none.
Outcome Accounts::settingsFor(const std::string& base, const std::string& uid) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    if (!a) return Outcome::fail(401, 4001, "This account no longer exists.");
    auto optional = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    auto nonEmpty = [](const std::string& v) { return v.empty() ? json(nullptr) : json(v); };
    json data = {{"uid", a->uid},
                 {"email", a->seed.email},
                 {"setup_completed", a->gate != "setup_required"},
                 {"timezone", optional(a->seed.timezone)},
                 {"username", nonEmpty(a->seed.username)},
                 {"display_name", nonEmpty(a->seed.displayName)},
                 {"avatar", avatarUrl(base, *a)}};
    if (a->seed.suggestedTimezone) data["suggested_timezone"] = *a->seed.suggestedTimezone;
    return Outcome::ok(data);
}

// The name is checked before locking, so the file system lookup does not hold up other requests.
// The change lasts until reset.
Outcome Accounts::setTimezone(const std::string& uid, const std::string& zone) {
    if (!isKnownTimeZone(zone)) {
        return Outcome::fail(400, 4020, "Unknown time zone. Use an IANA name such as Europe/Berlin.");
    }
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    if (!a) return Outcome::fail(401, 4001, "This account no longer exists.");
    a->seed.timezone = zone;
    logInfo("Time zone of %s set to %s", a->seed.email.c_str(), zone.c_str());
    return Outcome::ok({{"timezone", zone}});
}

// Checks a password without starting a sign-in: no code is mailed and no token issued. It shares
// the throttles of loginEmail, so failures in either place add up.
Accounts::PasswordCheck Accounts::checkPassword(const std::string& email, const std::string& password,
                                                const std::string& peer) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = find(email);
    if (auto failure = passwordFailure(a, password, peer)) return {std::nullopt, failure->retryAfterSeconds};
    return {a->uid, 0};
}

std::optional<std::string> Accounts::uidForEmail(const std::string& email) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = find(email);
    if (!a) return std::nullopt;
    return a->uid;
}

std::string Accounts::gateOf(const std::string& uid) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    return a ? a->gate : "";
}

// Returns true only if a gate was open, so a second call for the same account returns false.
bool Accounts::clearGate(const std::string& uid) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    if (!a || a->gate.empty()) return false;
    logInfo("Gate %s cleared for %s", a->gate.c_str(), a->seed.email.c_str());
    a->gate.clear();
    return true;
}

// Gives the kind of second step the account needs, or an empty string for an unknown uid and for
// accounts that sign in with the password alone.
std::string Accounts::secondFactorOf(const std::string& uid) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    if (!a || (a->seed.kind != "email_code" && a->seed.kind != "totp")) return "";
    return a->seed.kind;
}

// False means nothing was mailed, either because the uid is unknown or because the cooldown is
// still running. The portal has its own slot, so this leaves a sign-in code untouched.
bool Accounts::sendPortalCode(const std::string& uid) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    if (!a) return false;
    if (!mayMail(a->portalCode)) return false;
    newCode(a->portalCode, a->seed.email);
    return true;
}

// Shares its throttles with the sign-in methods, so wrong codes in either place count together.
// For "totp" accounts it also shares the used steps and recovery codes: a code spent here cannot
// be used again in verifyTotp.
Outcome Accounts::verifyPortalCode(const std::string& uid, const std::string& code) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    if (!a) return Outcome::fail(401, 4011, "That code is not valid. Check it and try again.");
    Outcome failure;
    if (a->seed.kind != "totp") {
        if (!checkCode(a->portalCode, a->codeThrottle, code, &failure)) return failure;
        return Outcome::ok(nullptr);
    }
    if (const int wait = secondsLocked(a->totpThrottle)) {
        failure = Outcome::fail(429, 4013, "Too many wrong codes. Try again in " + waitText(wait) + ".");
        failure.retryAfterSeconds = wait;
        return failure;
    }
    // checkTotp does not trim its input, unlike checkCode above, so it is done here.
    if (!checkTotp(*a, trimmed(code))) {
        recordFailure(a->totpThrottle, kMaxCodeAttempts);
        return Outcome::fail(401, 4011, "That code is not valid. Check it and try again.");
    }
    a->totpThrottle = Throttle{};
    return Outcome::ok(nullptr);
}

// Gives a JSON null for an unknown uid. Depending on the account, the display name and avatar sit
// inside "profile" or directly in the message, so a reader has to handle both shapes.
json Accounts::loginSuccessMessage(const std::string& base, const std::string& uid) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    if (!a) return nullptr;
    json message = {{"action", "login_success"}, {"user_id", a->uid}, {"username", a->seed.username}};
    json names = {{"display_name", a->seed.displayName}, {"avatar", avatarUrl(base, *a)}};
    if (a->seed.profileNested) {
        message["profile"] = names;
    } else {
        message.update(names);
    }
    return message;
}

// Checks neither password nor gate, so the caller must have established who the user is. An
// unknown uid gives an empty string.
std::string Accounts::issueToken(const std::string& uid) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    return a ? jwt.issue(a->uid, a->seed.email, settings.tokenLifetimeSeconds) : "";
}

std::string Accounts::emailOf(const std::string& uid) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Account* a = findUid(uid);
    return a ? a->seed.email : "";
}

}  // namespace demo
