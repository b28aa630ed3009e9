/*
 * Runs the sign-in steps as a state machine on the main thread, with the blocking HTTP calls on
 * threads of their own. An action copies its secrets and passes a call to startRequest(), whose
 * thread leaves the result in a shared slot. The next update() takes it out, and apply() moves the
 * flow on or sets the error text. Serial numbers tie an answer to its request, so one that was
 * given up can finish late without effect. The browser sign-in has no request here: update() polls
 * the channel and the AuthState until one of them settles it.
 */
#include "auth/SignInFlow.h"

#include "auth/AuthState.h"
#include "auth/DeviceToken.h"
#include "auth/TimeZone.h"
#include "network/CancellationScope.h"
#include "network/HttpClient.h"
#include "network/WebSocketClient.h"
#include "network/WebSocketWorker.h"
#include "platform/BuildSettings.h"
#include "platform/FrameWaker.h"
#include "platform/Platform.h"
#include "platform/SecureWipe.h"

#include <exception>
#include <system_error>
#include <utility>

namespace auth {

namespace {

// The service refuses to e-mail another code within this time.
constexpr auto kResendCooldown = std::chrono::seconds(30);

const char* const kBrowserFailedText = "The browser sign-in did not complete. Try again.";
const char* const kBrowserTimedOutText = "The browser sign-in timed out";

// How long the browser sign-in may take from its start. The channel's own
// timeout restarts with every pong, so an abandoned browser would otherwise
// keep the wait open for as long as the connection lives.
constexpr auto kBrowserSignInLimit = std::chrono::minutes(10);

// A copy of a secret for a request thread, wiped when the last holder lets
// it go (or earlier, once the request is done).
struct SecretText {
    // A null text becomes an empty one, so the actions can pass on the dialog's pointers
    // unchecked.
    explicit SecretText(const char* text) : value(text != nullptr ? text : "") {}
    // Takes the text over and wipes what the source may still hold.
    explicit SecretText(std::string&& text) : value(std::move(text)) { platform::wipeString(text); }
    ~SecretText() { wipe(); }
    // Not copyable, so that no second copy escapes the wipe. The request lambdas therefore hold it
    // through a shared_ptr, as std::function needs a callable it can copy.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // Takes no lock: once the request has started, its thread is the one that touches the value.
    // If the call throws, this early wipe is skipped and the destructor does it when the last
    // holder goes.
    void wipe() { platform::wipeString(value); }

    std::string value;
};

// Turns the service's gate code into the text of the Gate step. A code not listed here still gets
// the general sentence at the end, so a new gate leaves the user with a place to go.
std::string gateMessageFor(const std::string& gate, const std::string& host) {
    if (gate == "legal_required") {
        return "The Terms of Service or Privacy Policy changed. Review and accept them on " + host +
               " to keep using your account.";
    }
    if (gate == "setup_required") {
        return "Your account isn't set up yet. Choose a username and password on " + host + ".";
    }
    if (gate == "authenticator_choice_required") {
        return "Choose whether to protect your account with an authenticator app, or skip it, on " + host +
               ".";
    }
    return "Your account needs one more step on " + host + ".";
}

// The service's own message wins over the fallback whenever the envelope carries an error, even if
// that message is empty.
template <typename Envelope>
std::string failureText(const Envelope& envelope, const char* fallback) {
    if (envelope.error) {
        return envelope.error->message;
    }
    return fallback;
}

// The answer's secrets, once it has been applied or dropped.
void wipeSecrets(LoginResponse& data) {
    platform::wipeString(data.token);
    platform::wipeString(data.deviceToken);
    platform::wipeString(data.enrollmentToken);
}

// Fills in the account's time zone when it has none. It makes up to two blocking requests, so it
// belongs on a background thread. Failed settings or an empty choice end it without a word.
void syncTimeZone(network::HttpClient* client, const std::function<std::string()>& localZone,
                  const std::string& jwt) {
    if (client == nullptr || jwt.empty()) {
        return;
    }
    const auto settings = client->getUserSettings(jwt);
    if (!settings.success) {
        return;
    }
    // A zone the account already has is left alone, which means chooseTimeZone() below is reached
    // only with an empty current zone and picks between the local and the suggested one.
    const std::string current = settings.data.timezone.value_or("");
    if (!current.empty()) {
        return;
    }
    const std::string suggested = settings.data.suggestedTimezone.value_or("");
    const std::string local = localZone ? localZone() : std::string();
    const std::string zone = chooseTimeZone(current, local, suggested);
    if (zone.empty()) {
        return;
    }
    client->updateTimezone(jwt, zone);  // the answer changes nothing here
}

}  // namespace

// Each component may be null: without an HTTP client the code and password actions do nothing or
// report an error, and without the worker or the channel client startBrowserSignIn() refuses. The
// clock is steady, so changing the system time moves neither the cooldown nor the browser limit.
SignInFlow::SignInFlow(std::shared_ptr<AuthState> authState, std::shared_ptr<network::HttpClient> httpClient,
                       std::shared_ptr<network::WebSocketClient> webSocketClient,
                       network::WebSocketWorker* webSocketWorker)
    : authState(std::move(authState)),
      httpClient(std::move(httpClient)),
      webSocketClient(std::move(webSocketClient)),
      webSocketWorker(webSocketWorker),
      cancellation(std::make_shared<network::CancellationScope>()),
      now([] { return Clock::now(); }),
      localTimeZone([] { return getLocalIanaTimeZone(); }) {}

// The order matters. Abandoning first makes a request that is cut short wipe its answer and skip
// the hook; cancelling next ends the network calls, without which the joins below could wait for a
// slow server.
SignInFlow::~SignInFlow() {
    abandonRequest();
    // No thread waits for a server: their requests end now.
    cancellation->cancel();
    // Time zone syncs are in this list as well as requests. A std::thread destroyed while still
    // joinable would end the program.
    for (Task& task : tasks) {
        if (task.thread.joinable()) {
            task.thread.join();
        }
    }
    platform::wipeString(enrollmentToken);
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->answer) {
        wipeSecrets(slot->answer->envelope.data);
    }
}

void SignInFlow::setClockForTesting(std::function<Clock::time_point()> clock) { now = std::move(clock); }

// A sync copies this function when it starts, so a change reaches only syncs started later.
void SignInFlow::setLocalTimeZoneForTesting(std::function<std::string()> localZone) {
    localTimeZone = std::move(localZone);
}

// Taken under the slot's lock because request threads read the hook. A request already running
// uses the hook that is set when its answer arrives.
void SignInFlow::setAnswerHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->hook = std::move(hook);
}

// The end is exclusive: with a code noted at 100 s, the cooldown runs at 129.9 s and is over at
// exactly 130 s.
bool SignInFlow::cooldownRunning() const { return now() - lastCodeSentAt < kResendCooldown; }

// --- Threads -----------------------------------------------------------------

void SignInFlow::startTask(std::function<void()> work) {
    // The flag lives on the heap because the thread writes to it while its Task may be moved about
    // inside the vector.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.reserve(tasks.size() + 1);  // so that keeping the thread cannot fail once it runs
    // The lambda holds its own share of the scope and never captures the flow. Binding comes
    // before the work, so that cancelling the scope reaches the requests made in it.
    std::thread thread([work = std::move(work), done, scope = cancellation] {
        const network::CancellationScope::Binding binding(*scope);
        try {
            work();
        } catch (...) {
            // Out of memory at most; the task just ends.
        }
        // Set last, also after an exception, so that joinFinishedTasks() waits for no more than
        // the thread's exit.
        done->store(true);
    });
    tasks.push_back(Task{std::move(thread), std::move(done)});
}

// Called from each update(), so it must not hold up the frame: a task still running is stepped
// over. With A done, B running and C done, A and C are joined and erased and B stays for a later
// frame.
void SignInFlow::joinFinishedTasks() {
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = tasks.erase(it);
        } else {
            ++it;
        }
    }
}

// Touches neither the slot nor pendingSerial, so busy() stays true until update() has taken the
// answer.
void SignInFlow::waitForThreadsForTesting() {
    for (Task& task : tasks) {
        task.thread.join();
    }
    tasks.clear();
}

// Expects that no request is awaited; the actions check busy() first. Serials start at 1, which
// leaves 0 free to mean none.
bool SignInFlow::startRequest(Request request, Call call) {
    const std::uint64_t serial = ++lastSerial;
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // Must be set before the thread starts: a quick answer would otherwise find another serial
        // awaited and be dropped. Any answer left over is wiped here too.
        slot->awaited = serial;
        if (slot->answer) {
            wipeSecrets(slot->answer->envelope.data);
        }
        slot->answer.reset();
    }
    pendingSerial = serial;
    try {
        // Captures the slot and the client as shared pointers and not the flow, so the thread
        // shares no unguarded state with the main thread.
        startTask([slot = slot, client = httpClient, call = std::move(call), serial, request] {
            Answer answer;
            answer.serial = serial;
            answer.request = request;
            // An exception has to become an answer as well. If none were left, pendingSerial would
            // never return to 0 and the flow would stay busy until someone cancelled.
            try {
                answer.envelope = call(*client);
            } catch (...) {
                // A body that cannot be written (not UTF-8) or no memory: the
                // flow shows the action's own failure text.
                answer.threw = true;
            }
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(slot->mutex);
                // Example: request 1 is cancelled and request 2 started, so awaited is 2. When
                // thread 1 finishes it compares 2 with its own 1, wipes its answer and returns
                // without calling the hook.
                if (slot->awaited != serial) {
                    wipeSecrets(answer.envelope.data);  // abandoned
                    return;
                }
                slot->answer = std::move(answer);
                // Copied under the lock but called after it is released, so the hook may take its
                // time or call setAnswerHook() without a deadlock.
                hook = slot->hook;
            }
            if (hook) {
                hook();
            }
        });
    } catch (const std::system_error&) {
        logError("SignInFlow::startRequest: could not start the request's thread");
        // Takes the serial back, so busy() is false again and the user can retry. The caller sets
        // the error text that suits its action.
        abandonRequest();
        return false;
    }
    return true;
}

// Gives up the answer, not the thread, which runs on until its call returns. Whichever side takes
// the lock second does the wiping: this method if the answer is already in the slot, the thread if
// it comes later. Harmless when nothing is pending.
void SignInFlow::abandonRequest() {
    pendingSerial = 0;
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->awaited = 0;
    if (slot->answer) {
        wipeSecrets(slot->answer->envelope.data);
        slot->answer.reset();
    }
}

// --- Actions -----------------------------------------------------------------

void SignInFlow::begin() {
    // Checked before the step is overwritten below, since the step is what tells that a browser
    // wait is open.
    if (currentStep == SignInStep::Browser) {
        cancelBrowserSignIn();
    }
    abandonRequest();
    currentStep = SignInStep::Credentials;
    error.clear();
}

bool SignInFlow::submitCredentials(const char* email, const char* password) {
    if (!httpClient) {
        error = "Sign-in is unavailable right now";
        return false;
    }
    if (busy()) {
        return false;
    }
    auto typedPassword = std::make_shared<SecretText>(password);
    typedEmail = email != nullptr ? email : "";
    // The stored device token goes along with the password; completeSignIn() and showGate() save a
    // new one when the service sends it.
    auto deviceToken = std::make_shared<SecretText>(readDeviceToken());
    const std::string address = typedEmail;
    if (!startRequest(
            Request::Credentials, [address, typedPassword, deviceToken](network::HttpClient& client) {
                auto response = client.loginWithEmail(address, typedPassword->value, deviceToken->value);
                typedPassword->wipe();
                deviceToken->wipe();
                return response;
            })) {
        // The result is still true: the password has been copied, so the caller should wipe its
        // buffer just as after a request that started.
        error = "Email or password is wrong";
    }
    return true;
}

bool SignInFlow::submitEmailCode(const char* email, const char* code) {
    if (!httpClient || busy()) {
        return false;
    }
    auto typedCode = std::make_shared<SecretText>(code);
    typedEmail = email != nullptr ? email : "";
    const std::string address = typedEmail;
    if (!startRequest(Request::EmailCode, [address, typedCode](network::HttpClient& client) {
            auto response = client.verifyLoginCode(address, typedCode->value);
            typedCode->wipe();
            return response;
        })) {
        error = "Invalid code";
    }
    return true;
}

bool SignInFlow::submitAuthenticatorCode(const char* code) {
    if (!httpClient || busy()) {
        return false;
    }
    auto typedCode = std::make_shared<SecretText>(code);
    // A copy, because the flow keeps its enrollment token for another try after a wrong code. The
    // request's copy is wiped when its last holder goes.
    auto enrollment = std::make_shared<SecretText>(enrollmentToken.c_str());
    if (!startRequest(Request::AuthenticatorCode, [enrollment, typedCode](network::HttpClient& client) {
            auto response = client.verifyTotp(enrollment->value, typedCode->value);
            typedCode->wipe();
            return response;
        })) {
        error = "Invalid code";
    }
    return true;
}

// The cooldown is not checked here; cooldownRunning() tells the dialog when to hold the button
// back. A refusal by the service shows up as the error text.
void SignInFlow::resendEmailCode(const char* email) {
    if (!httpClient || busy()) {
        return;
    }
    typedEmail = email != nullptr ? email : "";
    const std::string address = typedEmail;
    if (!startRequest(Request::Resend,
                      [address](network::HttpClient& client) { return client.resendLoginCode(address); })) {
        error = "Wait 30 seconds before sending another code";
    }
}

void SignInFlow::emailCodeInstead(const char* email) {
    // The enrollment token comes with a password answer that asks for an authenticator code.
    // Without one there is nothing to identify the sign-in by, so the click is ignored.
    if (!httpClient || enrollmentToken.empty() || busy()) {
        return;
    }
    typedEmail = email != nullptr ? email : "";
    auto enrollment = std::make_shared<SecretText>(enrollmentToken.c_str());
    if (!startRequest(Request::EmailInstead, [enrollment](network::HttpClient& client) {
            return client.requestTotpEmail(enrollment->value);
        })) {
        error = "Could not email a code. Try again in 30 seconds";
    }
}

void SignInFlow::openPortalFinishPage() { openURL("https://" + portal + "/account/finish"); }

void SignInFlow::signInAgain() {
    currentStep = SignInStep::Credentials;
    gate.clear();
    error.clear();
}

// A busy flow needs two calls to close: the first drops the request and leaves the step and what
// was typed for it in place, the second closes.
bool SignInFlow::cancel() {
    if (busy()) {
        abandonRequest();
        error.clear();
        return false;
    }
    if (currentStep == SignInStep::Browser) {
        cancelBrowserSignIn();
    }
    currentStep = SignInStep::Closed;
    error.clear();
    return true;
}

void SignInFlow::windowClosed() {
    abandonRequest();
    if (currentStep == SignInStep::Browser) {
        cancelBrowserSignIn();
        currentStep = SignInStep::Credentials;
    }
}

// --- Answers -----------------------------------------------------------------

SignInFlow::Event SignInFlow::update() {
    Event event = Event::None;
    std::optional<Answer> answer;
    // pendingSerial belongs to the main thread, so a frame with nothing awaited skips the lock.
    if (pendingSerial != 0) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->answer && slot->answer->serial == pendingSerial) {
            answer = std::move(slot->answer);
            // A moved-from optional still counts as filled, so it has to be emptied explicitly.
            slot->answer.reset();
            slot->awaited = 0;
        }
    }
    if (answer) {
        // Cleared before the answer is applied and outside the lock, as apply() may save a token,
        // open the browser or start a thread.
        pendingSerial = 0;
        event = apply(*answer);
        // Whatever apply() needs longer it has copied by now; this ends the answer's own secrets,
        // including a token that a gate kept from being used.
        wipeSecrets(answer->envelope.data);
    }
    if (event == Event::None && currentStep == SignInStep::Browser) {
        event = watchBrowserSignIn();
    } else if (syncWhenTokenComes) {
        // Signed out again before the token came: the sync owed to that sign-in is dropped, so it
        // cannot run for a later one.
        if (!authState || !authState->isAuthenticated()) {
            syncWhenTokenComes = false;
        } else if (UserProfile profile = authState->getUserProfile(); profile.jwt && !profile.jwt->empty()) {
            syncWhenTokenComes = false;
            startTimeZoneSync(*profile.jwt);
            profile.wipeToken();
        }
    }
    joinFinishedTasks();
    return event;
}

// Maps each kind of request to its next step. A failure keeps the current step and changes only
// the error text, so the user can try again there.
SignInFlow::Event SignInFlow::apply(Answer& answer) {
    auto& envelope = answer.envelope;
    LoginResponse& data = envelope.data;
    switch (answer.request) {
        case Request::Credentials:
            if (answer.threw || !envelope.success) {
                error = answer.threw ? "Email or password is wrong"
                                     : failureText(envelope, "Email or password is wrong");
                return Event::None;
            }
            return applyCredentials(data);

        case Request::EmailCode:
        case Request::AuthenticatorCode:
            // Success without a token does not sign anyone in. It falls through to the plain
            // "Invalid code", while a refusal shows the service's message if there is one.
            if (!answer.threw && envelope.success && !data.token.empty()) {
                return completeSignIn(data);
            }
            error = answer.threw || envelope.success ? "Invalid code" : failureText(envelope, "Invalid code");
            return Event::None;

        case Request::Resend:
            if (!answer.threw && envelope.success) {
                // Only a code that was really sent restarts the cooldown; a failed resend leaves
                // the old time standing.
                lastCodeSentAt = now();
                error.clear();
            } else {
                error = answer.threw ? "Wait 30 seconds before sending another code"
                                     : failureText(envelope, "Wait 30 seconds before sending another code");
            }
            return Event::None;

        case Request::EmailInstead:
            if (answer.threw || !envelope.success) {
                error = answer.threw
                            ? "Could not email a code. Try again in 30 seconds"
                            : failureText(envelope, "Could not email a code. Try again in 30 seconds");
                return Event::None;
            }
            emailedCode = true;
            // Shows the address the service reports, or else the one typed for this request.
            emailedTo = !data.email.empty() ? data.email : typedEmail;
            lastCodeSentAt = now();
            error.clear();
            return Event::None;
    }
    return Event::None;
}

SignInFlow::Event SignInFlow::applyCredentials(LoginResponse& data) {
    error.clear();
    // The demands for a second factor are looked at before the token, so an answer carrying both
    // still goes through the code step.
    if (data.totpRequired) {
        platform::wipeString(enrollmentToken);
        // Replaces the token of any earlier attempt, and the e-mailed state below is reset with
        // it, so the dialog does not claim a code was sent for this one.
        enrollmentToken = data.enrollmentToken;
        emailedCode = false;
        emailedTo.clear();
        currentStep = SignInStep::AuthenticatorCode;
        return Event::None;
    }
    if (data.otpRequired) {
        lastCodeSentAt = now();
        currentStep = SignInStep::EmailCode;
        return Event::None;
    }
    if (!data.token.empty()) {
        return completeSignIn(data);
    }
    error = "Sign-in did not finish";
    return Event::None;
}

// The common end of the password and code paths. The gate comes first: with one set, the AuthState
// is not touched and no sync starts.
SignInFlow::Event SignInFlow::completeSignIn(const LoginResponse& data) {
    if (!data.gate.empty()) {
        return showGate(data);
    }
    UserProfile profile;
    profile.displayName = !data.displayName.empty() ? data.displayName : data.email;
    profile.avatar = data.avatar;
    profile.jwt = data.token;
    if (authState) {
        authState->setAuthenticated(profile, data.token);
    }
    if (!data.deviceToken.empty()) {
        saveDeviceToken(data.deviceToken);
    }
    startTimeZoneSync(data.token);

    platform::wipeString(enrollmentToken);
    error.clear();
    currentStep = SignInStep::Closed;
    return Event::SignedIn;
}

// Ends the attempt without signing in. The device token is still saved, so the sign-in after the
// portal visit can send it.
SignInFlow::Event SignInFlow::showGate(const LoginResponse& data) {
    gate = gateMessageFor(data.gate, portal);
    if (!data.deviceToken.empty()) {
        saveDeviceToken(data.deviceToken);
    }
    openPortalFinishPage();
    platform::wipeString(enrollmentToken);
    error.clear();
    currentStep = SignInStep::Gate;
    return Event::GateShown;
}

// --- Time zone ---------------------------------------------------------------

void SignInFlow::syncAccountTimeZone(const std::string& jwt) const {
    // Runs on the caller's thread and returns when the requests are done; startTimeZoneSync() is
    // the form that does not block.
    syncTimeZone(httpClient.get(), localTimeZone, jwt);
}

void SignInFlow::startTimeZoneSync(const std::string& jwt) {
    if (!httpClient || jwt.empty()) {
        return;
    }
    // The thread needs its own copy, as the callers wipe theirs soon after this returns.
    auto token = std::make_shared<SecretText>(jwt.c_str());
    try {
        startTask([client = httpClient, localZone = localTimeZone, token] {
            try {
                syncTimeZone(client.get(), localZone, token->value);
            } catch (...) {
                // The sync is silent: whatever fails, the sign-in stands.
            }
            token->wipe();
        });
    } catch (const std::system_error&) {
        // Without a thread there is no sync; the sign-in stands.
    }
}

// --- Browser sign-in ---------------------------------------------------------

bool SignInFlow::startBrowserSignIn() {
    if (!webSocketWorker || !webSocketClient) {
        error = "Browser sign-in is unavailable right now";
        return false;
    }
    // An e-mail request still running is given up, so its answer cannot change the step during the
    // browser wait.
    abandonRequest();
    error.clear();
    currentStep = SignInStep::Browser;
    browserStartedAt = now();
    webSocketWorker->requestConnect();
    return true;
}

void SignInFlow::cancelBrowserSignIn() {
    // The worker's disconnect also withdraws a connect request it has not
    // served yet; the client's alone would let that connection open later.
    if (webSocketWorker) {
        webSocketWorker->disconnect();
    } else if (webSocketClient) {
        webSocketClient->disconnect();
    }
}

// The order of the checks decides the result: a finished sign-in wins over everything, even past
// the limit, then an authenticated channel is left to finish, then the limit applies, and last
// comes the worker's state.
SignInFlow::Event SignInFlow::watchBrowserSignIn() {
    if (authState && authState->isAuthenticated()) {
        // Signed in through the channel: it has done its job. The account's
        // time zone is kept in step as after a password sign-in.
        UserProfile profile = authState->getUserProfile();
        if (profile.jwt && !profile.jwt->empty()) {
            startTimeZoneSync(*profile.jwt);
        } else {
            // update() looks for the token on later frames and starts the sync then, since the
            // step is Closed by that time and this method no longer runs.
            syncWhenTokenComes = true;
        }
        profile.wipeToken();
        cancelBrowserSignIn();
        error.clear();
        currentStep = SignInStep::Closed;
        return Event::SignedIn;
    }
    if (!webSocketWorker || !webSocketClient) {
        return Event::None;
    }
    // Authenticated on the channel but not yet here: the sign-in message (or
    // the settings request after the token) is still on its way, and the
    // time limit no longer applies.
    if (webSocketClient->getState() == network::WebSocketClient::State::Authenticated) {
        return Event::None;
    }
    const auto waited = now() - browserStartedAt;
    if (waited >= kBrowserSignInLimit) {
        logInfo("SignInFlow::update: Browser sign-in timed out");
        cancelBrowserSignIn();
        currentStep = SignInStep::Credentials;
        error = kBrowserTimedOutText;
        return Event::None;
    }
    // The remaining wait is rounded up: with 0.4 ms left, rounding down would ask for a frame in 0
    // ms, which could come just before the limit and end nothing.
    if (webSocketWorker->isBusy()) {
        // An idle window still draws the frame that ends the wait.
        platform::requestAnimationFrame(
            std::chrono::ceil<std::chrono::milliseconds>(kBrowserSignInLimit - waited));
        return Event::None;
    }
    // A connection error, a timeout or a close before the sign-in finished.
    currentStep = SignInStep::Credentials;
    // Reached when the worker has stopped trying before the limit. A connection that fails after 2
    // seconds gets this text, not the one for a timeout.
    error = kBrowserFailedText;
    return Event::None;
}

}  // namespace auth
