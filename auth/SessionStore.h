// Keeps the signed-in session (the token and the profile the header shows)
// between runs: in the desktop's secret store, or where no secret service
// answers, in a file of mode 0600 in the per-user data folder. Owned by the
// application; the *Later calls may come from any thread and run in order on
// the store's own thread (the secret service and the disk may keep a caller
// waiting), the plain calls block and are for that thread and for tests. The
// token is never written to the log.
#pragma once

#include "auth/AuthState.h"
#include "auth/SecretServiceItem.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace auth {

// What a start-up finds.
struct SessionRestore {
    enum class Kind {
        Restored,    // profile and token set
        NoneStored,  // nothing kept
        Expired,     // the token's "exp" has passed; the kept session is removed
        Unreadable,  // what is kept is not a session of ours; it is removed
    };
    Kind kind = Kind::NoneStored;
    UserProfile profile;  // profile.jwt holds the token when Restored
};

// The "exp" claim of a JSON Web Token, in seconds since the epoch; nothing
// when the token has no readable payload or no numeric "exp".
std::optional<std::int64_t> tokenExpiry(const std::string& jwt);

class SessionStore {
public:
    enum class Backend {
        SecretServiceThenFile,  // the program
        FileOnly,               // tests without a secret service
    };

    // service: the API base URL the session belongs to; dataFolder: where the
    // file goes when the secret service does not answer.
    SessionStore(std::string service, const std::filesystem::path& dataFolder,
                 Backend backend = Backend::SecretServiceThenFile);
    // How long the destructor waits for the secret service.
    static constexpr std::chrono::milliseconds shutdownWait{2000};

    // Finishes what is queued (a logout's removal included), then joins.
    // A secret service that has not answered within shutdownWait is given
    // up: its call ends, and what is left runs without it, so a save not
    // made leaves the kept session as it was (never the file instead) and a
    // removal still removes the file.
    ~SessionStore();

    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // --- Blocking; the store's thread and tests ---------------------------
    SessionRestore load();
    void save(const UserProfile& profile);  // profile.jwt must hold the token
    void clear();

    // --- Queued; any thread -------------------------------------------------
    // done runs on the store's thread.
    void loadLater(std::function<void(SessionRestore)> done);
    void saveLater(const UserProfile& profile);
    void clearLater();
    // Blocks until everything queued before it has run (tests).
    void waitUntilIdle();

    // The file used without a secret service.
    const std::filesystem::path& filePath() const;

    // --- For tests only -----------------------------------------------------
    // The wall clock the token's "exp" is compared with.
    void setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

private:
    void workerLoop();

    // Configuration
    const std::string service;
    const Backend backend;
    const std::filesystem::path sessionFilePath;
    std::function<std::chrono::system_clock::time_point()> clock;
    // Ends the secret service's calls when the destructor stops waiting.
    SecretServiceItem::Cancellation cancellation;

    // Jobs for the store's thread, guarded by jobsMutex
    std::mutex jobsMutex;
    std::condition_variable jobsChanged;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool stopping = false;

    // The thread, started on the first queued job
    std::thread thread;
};

}  // namespace auth
