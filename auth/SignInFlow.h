// The sign-in flow behind the dialog: where it stands (credentials, an
// e-mailed code, an authenticator or recovery code, a portal gate, the
// browser sign-in), the enrollment token, the resend cooldown, and both
// completions: a token from the e-mail path, or the sign-in that arrives over
// the realtime channel. Owned by the header; every public function is called
// on the main thread. Each request runs on a thread the flow starts; the
// answer comes back through a shared slot and is applied by update() on the
// main thread. The destructor abandons what runs, cancels the requests in
// flight (they end at once, whatever the server does) and joins every
// thread.
#pragma once

#include "platform/BuildSettings.h"

#include "api/ApiEnvelope.h"
#include "api/LoginResponse.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace network {
class CancellationScope;
class HttpClient;
class WebSocketClient;
class WebSocketWorker;
}  // namespace network

namespace auth {

class AuthState;

enum class SignInStep {
    Closed = 0,             // nothing (dialog closed or finished)
    Credentials = 1,        // e-mail and password
    EmailCode = 2,          // the code the service e-mailed after the password
    AuthenticatorCode = 3,  // authenticator or recovery code, or have a code e-mailed
    Gate = 4,               // something to finish on the web portal first
    Browser = 5,            // waiting for the browser sign-in over the realtime channel
};

class SignInFlow {
public:
    using Clock = std::chrono::steady_clock;

    // What update() tells the dialog about the frame's changes.
    enum class Event {
        None,
        SignedIn,   // a token or the channel signed the user in: the dialog closes
        GateShown,  // a gate ended the e-mail path: the typed secrets are spent
    };

    SignInFlow(std::shared_ptr<AuthState> authState, std::shared_ptr<network::HttpClient> httpClient,
               std::shared_ptr<network::WebSocketClient> webSocketClient,
               network::WebSocketWorker* webSocketWorker);
    ~SignInFlow();

    SignInFlow(const SignInFlow&) = delete;
    SignInFlow& operator=(const SignInFlow&) = delete;

    // --- Actions, one per button ---------------------------------------------
    // "Login": starts over at Credentials with no error; a request still
    // running or a browser wait is given up.
    void begin();
    // The secrets are copied before these return; the caller wipes its own
    // buffers afterwards. The copies are wiped once the request is done (also
    // when it fails or is abandoned). False when nothing was copied (no HTTP
    // client, or a request already runs).
    bool submitCredentials(const char* email, const char* password);
    bool submitEmailCode(const char* email, const char* code);
    bool submitAuthenticatorCode(const char* code);
    void resendEmailCode(const char* email);
    void emailCodeInstead(const char* email);
    void openPortalFinishPage();
    void signInAgain();  // from Gate back to Credentials
    // False (with the error shown) when there is no channel.
    bool startBrowserSignIn();
    // "Cancel": a running request is abandoned (its answer is dropped) and the
    // flow stays at its step; otherwise the flow closes. Returns true when the
    // flow closed.
    bool cancel();
    // The dialog's close button: a request is abandoned, a browser wait given
    // up (back to Credentials); the step stays otherwise.
    void windowClosed();

    // Once per frame: applies an answer that has arrived, watches the browser
    // sign-in, joins finished threads.
    Event update();

    // --- What the dialog draws ------------------------------------------------
    SignInStep step() const { return currentStep; }
    bool busy() const { return pendingSerial != 0; }
    const std::string& errorText() const { return error; }
    const std::string& gateMessage() const { return gate; }
    // The web portal's host (and port) that gates are finished on; the
    // build's until set. Main thread.
    const std::string& portalHost() const { return portal; }
    void setPortalHost(std::string host) { portal = std::move(host); }
    bool codeEmailed() const { return emailedCode; }
    const std::string& codeEmailedTo() const { return emailedTo; }
    // The e-mail buttons wait 30 seconds after a code was sent.
    bool cooldownRunning() const;

    // The whole time zone sync for a fresh token. Any thread; silent.
    void syncAccountTimeZone(const std::string& jwt) const;

    // Called on the request's thread each time an answer is left for
    // update(); the application can wake its frame loop with it.
    void setAnswerHook(std::function<void()> hook);

    // --- For tests only ---------------------------------------------------------
    void setClockForTesting(std::function<Clock::time_point()> clock);
    void setLocalTimeZoneForTesting(std::function<std::string()> localZone);
    // Blocks until every thread the flow started has finished, then joins
    // them. Answers stay for the next update().
    void waitForThreadsForTesting();

private:
    std::string portal = buildsettings::portalHost;
    enum class Request { Credentials, EmailCode, AuthenticatorCode, Resend, EmailInstead };
    struct Answer {
        std::uint64_t serial = 0;
        Request request = Request::Credentials;
        api::ApiEnvelope<LoginResponse> envelope;
        bool threw = false;  // the request raised instead of answering
    };
    // Shared with the request threads: which answer is awaited, the answer
    // they leave, and the hook. A thread whose serial is no longer awaited
    // wipes its answer instead of leaving it.
    struct Slot {
        std::mutex mutex;
        std::uint64_t awaited = 0;     // guarded by mutex
        std::optional<Answer> answer;  // guarded by mutex
        std::function<void()> hook;    // set before any thread starts
    };
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    using Call = std::function<api::ApiEnvelope<LoginResponse>(network::HttpClient&)>;

    bool startRequest(Request request, Call call);
    void startTask(std::function<void()> work);
    void joinFinishedTasks();
    Event apply(Answer& answer);
    Event applyCredentials(LoginResponse& data);
    Event completeSignIn(const LoginResponse& data);
    Event showGate(const LoginResponse& data);
    void startTimeZoneSync(const std::string& jwt);
    void cancelBrowserSignIn();
    Event watchBrowserSignIn();
    void abandonRequest();

    // Components (shared with the application)
    std::shared_ptr<AuthState> authState;
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::WebSocketClient> webSocketClient;
    // Not owned. AppIntegration stops and destroys the worker before the
    // header that holds this flow, so between the two nothing may call into
    // the flow (the frame loop has ended) and its destructor never touches
    // the worker.
    network::WebSocketWorker* webSocketWorker = nullptr;

    // Where the flow stands (main thread)
    SignInStep currentStep = SignInStep::Closed;
    std::string error;
    std::string enrollmentToken;
    Clock::time_point lastCodeSentAt{};  // starts the resend cooldown
    bool emailedCode = false;
    std::string emailedTo;
    std::string typedEmail;  // the address of the request that runs
    std::string gate;
    Clock::time_point browserStartedAt{};  // the browser sign-in ends 10 minutes after
    // Signed in through the channel before its token came (the channel
    // announces the sign-in first): the time-zone sync starts with the token.
    bool syncWhenTokenComes = false;

    // Requests: the serial of the one whose answer is awaited (0: none),
    // mirrored in the slot
    std::uint64_t pendingSerial = 0;
    std::uint64_t lastSerial = 0;
    std::shared_ptr<Slot> slot = std::make_shared<Slot>();

    // Threads the flow started (requests and time zone syncs); main thread.
    // Each binds the scope, which the destructor cancels.
    std::vector<Task> tasks;
    std::shared_ptr<network::CancellationScope> cancellation;

    // Test hooks
    std::function<Clock::time_point()> now;
    std::function<std::string()> localTimeZone;
};

}  // namespace auth
