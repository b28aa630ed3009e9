/*
 * Keeps one signed-in session between runs. save turns the profile into a JSON record for the
 * secret service, if the backend includes it, or else for the session file; load asks in the same
 * order, checks the record and its expiry, and clears what it cannot use. The Later methods queue
 * this work for one worker thread, which runs it in call order. jobs, busy and stopping are
 * guarded by jobsMutex, and jobsChanged wakes both the worker and those waiting for it. The
 * destructor waits a limited time, then cancels the secret service calls and joins.
 */
#include "auth/SessionStore.h"

#include "auth/SecretServiceItem.h"
#include "auth/SessionFile.h"
#include "platform/Platform.h"
#include "platform/SecureWipe.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace auth {

namespace {

constexpr const char* kSessionFileName = "session";
constexpr const char* kSecretLabel = "Orbalune session";
// A JWT's payload is a few hundred bytes; far longer is not one.
constexpr std::size_t kMaxTokenBytes = 16 * 1024;

// The record kept: {"service", "jwt", "display_name", "avatar"}.
std::string serialise(const std::string& service, const UserProfile& profile) {
    nlohmann::json record = {{"service", service},
                             {"jwt", profile.jwt.value_or("")},
                             {"display_name", profile.displayName},
                             {"avatar", profile.avatar}};
    std::string text = record.dump();
    platform::wipeString(record["jwt"].get_ref<std::string&>());
    return text;
}

// Reads a kept record; nothing unless it is one of ours for this service.
std::optional<UserProfile> parse(const std::string& service, const std::string& text) {
    // With exceptions turned off, broken text gives a discarded value, which is not an object and
    // so ends in the same nullopt as a JSON array would.
    nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (!record.is_object()) {
        return std::nullopt;
    }
    // The pointers lead into record itself, so the profile has to be copied from them before the
    // token in record is wiped below.
    const auto text_of = [&record](const char* key) -> const std::string* {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* kept = text_of("service");
    const std::string* jwt = text_of("jwt");
    const std::string* name = text_of("display_name");
    const std::string* avatar = text_of("avatar");
    std::optional<UserProfile> profile;
    // All four fields must be present as strings, though the names may be empty. A record kept for
    // another service is refused, and so is a token of 16385 bytes, one above the limit.
    if (kept && jwt && name && avatar && *kept == service && !jwt->empty() && jwt->size() <= kMaxTokenBytes) {
        profile = UserProfile(*name, *avatar, *jwt);
    }
    if (auto it = record.find("jwt"); it != record.end() && it->is_string()) {
        platform::wipeString(it->get_ref<std::string&>());
    }
    return profile;
}

std::optional<std::string> decodeBase64Url(const std::string& text) {
    // JWT parts use the URL alphabet without padding, while EVP_DecodeBlock expects '+', '/' and a
    // length divisible by four.
    std::string standard = text;
    for (char& c : standard) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
    }
    while (standard.size() % 4 != 0) {
        standard += '=';
    }
    // Four characters give three bytes. A text of 6 characters is padded to 8, decodes to 6 bytes,
    // and loses one for each of the two '=' below, which leaves the 4 real ones.
    std::vector<unsigned char> out(standard.size() / 4 * 3 + 1);
    const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                        static_cast<int>(standard.size()));
    if (decoded < 0) {
        return std::nullopt;
    }
    std::size_t size = static_cast<std::size_t>(decoded);
    // The block decoder counts the padding's bytes as zeros.
    for (std::size_t i = standard.size(); i > 0 && standard[i - 1] == '=' && size > 0; --i) {
        --size;
    }
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace

std::optional<std::int64_t> tokenExpiry(const std::string& jwt) {
    if (jwt.size() > kMaxTokenBytes) {
        return std::nullopt;
    }
    // The payload lies between the first two dots. In "a.b.c" they are at 1 and 3, so the
    // substring starts at 2 and has length 3 - 1 - 1 = 1, which is "b".
    const auto first = jwt.find('.');
    const auto second = first == std::string::npos ? std::string::npos : jwt.find('.', first + 1);
    if (second == std::string::npos) {
        return std::nullopt;
    }
    const auto payload = decodeBase64Url(jwt.substr(first + 1, second - first - 1));
    if (!payload) {
        return std::nullopt;
    }
    const nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
    if (!claims.is_object()) {
        return std::nullopt;
    }
    const auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number()) {
        return std::nullopt;
    }
    const double value = exp->get<double>();
    // Converting a double outside the range of int64_t is undefined, and these limits lie just
    // inside it. Written as a negation, the test also turns away NaN.
    if (!(value > -9.0e18 && value < 9.0e18)) {
        return std::nullopt;
    }
    // A fraction is cut off, so 1700000000.9 becomes 1700000000.
    return static_cast<std::int64_t>(value);
}

SessionStore::SessionStore(std::string service, const std::filesystem::path& dataFolder, Backend backend)
    : service(std::move(service)),
      backend(backend),
      sessionFilePath(dataFolder / kSessionFileName),
      clock([] { return std::chrono::system_clock::now(); }) {}

// Jobs still queued when the wait runs out are not dropped: the worker goes through them with the
// cancellation set. A save then gives up at the secret service without writing the file, while a
// clear still removes the file.
SessionStore::~SessionStore() {
    {
        // The lock lives in an inner block because the worker needs the mutex to finish; holding
        // it during the join would block both threads for good.
        std::unique_lock<std::mutex> lock(jobsMutex);
        stopping = true;
        jobsChanged.notify_all();
        if (!jobsChanged.wait_for(lock, shutdownWait, [this] { return jobs.empty() && !busy; })) {
            // A hung bus or a prompt nobody answers would hold the exit up
            // to D-Bus's own timeout.
            logWarn("SessionStore: The secret service has not answered; the kept session stays as it was");
            cancellation.cancel();
        }
    }
    // The thread exists only if one of the Later methods was called. It uses the members, so it
    // has to end before they are destroyed.
    if (thread.joinable()) {
        thread.join();
    }
}

const std::filesystem::path& SessionStore::filePath() const { return sessionFilePath; }

// load reads the clock without a lock, possibly on the worker thread, so this must be called
// before loadLater.
void SessionStore::setClockForTesting(std::function<std::chrono::system_clock::time_point()> testClock) {
    clock = std::move(testClock);
}

SessionRestore SessionStore::load() {
    SessionRestore result;
    std::optional<std::string> text;
    if (backend == Backend::SecretServiceThenFile) {
        SecretServiceItem::Lookup found = SecretServiceItem(service, &cancellation).lookup();
        // With any other outcome, NotFound and Unavailable among them, text stays unset and the
        // session file is tried.
        if (found.outcome == SecretServiceItem::Outcome::Done) {
            text = std::move(found.secret);
        }
    }
    if (!text) {
        text = SessionFile(sessionFilePath).read();
    }
    if (!text) {
        return result;
    }
    std::optional<UserProfile> profile = parse(service, *text);
    platform::wipeString(*text);
    if (!profile) {
        logWarn("SessionStore::load: The kept session is unreadable; removing it");
        // Removes the session from both places, whichever one the text came from, so that the next
        // start does not meet it again.
        clear();
        result.kind = SessionRestore::Kind::Unreadable;
        return result;
    }
    const auto expiry = tokenExpiry(*profile->jwt);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
    // A token expiring at second 1000 is already expired when the clock shows 1000. A token whose
    // expiry cannot be read is restored, since there is nothing to compare.
    if (expiry && *expiry <= now) {
        logInfo("SessionStore::load: The kept session has expired; removing it");
        clear();
        result.kind = SessionRestore::Kind::Expired;
        return result;
    }
    result.kind = SessionRestore::Kind::Restored;
    result.profile = std::move(*profile);
    return result;
}

void SessionStore::save(const UserProfile& profile) {
    // parse refuses a record with an empty token, so saving one would just produce a session that
    // load throws away.
    if (!profile.jwt || profile.jwt->empty()) {
        return;
    }
    std::string text = serialise(service, profile);
    const SessionFile file(sessionFilePath);
    bool kept = false;
    if (backend == Backend::SecretServiceThenFile) {
        const SecretServiceItem::Outcome stored =
            SecretServiceItem(service, &cancellation).store(kSecretLabel, text);
        if (stored == SecretServiceItem::Outcome::Cancelled) {
            // Given up at exit: what was kept stays, and the file is not
            // written in its place.
            platform::wipeString(text);
            return;
        }
        if (stored == SecretServiceItem::Outcome::Done) {
            kept = true;
            // Left in place, the older file would be restored at a start when the secret service
            // does not answer.
            file.remove();  // an older session written while the store did not answer
        }
    }
    // Reached with kept still false when the backend leaves out the secret service or the service
    // was unavailable.
    if (!kept) {
        kept = file.write(text);
    }
    platform::wipeString(text);
    if (!kept) {
        logWarn("SessionStore::save: Could not keep the session for the next start");
    }
}

void SessionStore::clear() {
    if (backend == Backend::SecretServiceThenFile) {
        SecretServiceItem(service, &cancellation).remove();
    }
    if (!SessionFile(sessionFilePath).remove()) {
        logWarn("SessionStore::clear: Could not remove the session file");
    }
}

// done runs on the worker thread, outside jobsMutex, so it may queue further jobs. It must not
// call waitUntilIdle, which would wait for the very job it is part of. An exception it throws is
// swallowed by workerLoop.
void SessionStore::loadLater(std::function<void(SessionRestore)> done) {
    std::lock_guard<std::mutex> lock(jobsMutex);
    jobs.push_back([this, done = std::move(done)] {
        SessionRestore restored = load();
        if (done) {
            done(std::move(restored));
        }
    });
    // The worker starts with the first job. Since jobsMutex is held here, two callers cannot both
    // start one, and the new thread cannot look at the queue before this method returns.
    if (!thread.joinable()) {
        thread = std::thread(&SessionStore::workerLoop, this);
    }
    jobsChanged.notify_all();
}

void SessionStore::saveLater(const UserProfile& profile) {
    std::lock_guard<std::mutex> lock(jobsMutex);
    // The job owns a copy of the profile, so the caller's may change or go away before the save
    // runs. The copy wipes its token when the job is destroyed.
    jobs.push_back([this, profile] { save(profile); });
    if (!thread.joinable()) {
        thread = std::thread(&SessionStore::workerLoop, this);
    }
    jobsChanged.notify_all();
}

void SessionStore::clearLater() {
    std::lock_guard<std::mutex> lock(jobsMutex);
    // Jobs run in call order, so a clear queued after a save also removes what that save kept.
    jobs.push_back([this] { clear(); });
    if (!thread.joinable()) {
        thread = std::thread(&SessionStore::workerLoop, this);
    }
    jobsChanged.notify_all();
}

void SessionStore::waitUntilIdle() {
    std::unique_lock<std::mutex> lock(jobsMutex);
    // An empty queue is not enough: the worker takes a job out before running it, and busy covers
    // that time.
    jobsChanged.wait(lock, [this] { return jobs.empty() && !busy; });
}

void SessionStore::workerLoop() {
    std::unique_lock<std::mutex> lock(jobsMutex);
    while (true) {
        // Jobs come before stopping: the worker leaves only once the queue is empty, so a save
        // queued just before exit still gets its turn.
        jobsChanged.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) {
            return;  // stopping, with nothing left to do
        }
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        // The job runs without the lock, so the Later methods do not wait for a slow disk or
        // secret service. busy was set before the unlock, which leaves no moment when a running
        // job looks like an idle store.
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A failed job leaves the session as it was.
        }
        // The lock is taken again before busy changes, so a thread in waitUntilIdle or the
        // destructor cannot miss the notification between testing its condition and going to
        // sleep.
        lock.lock();
        busy = false;
        jobsChanged.notify_all();
    }
}

}  // namespace auth
