// The one object through which the client talks to the REST API: one
// synchronous operation per endpoint over HTTPS, every outcome (answer,
// transport failure, exception) an envelope. Owned through a shared pointer by
// the application and shared with the HTTP worker; callable from any thread.
// Each request has a library client (and connection) of its own, so requests
// from different threads run at once and a stalled one holds up only its
// caller; every request ends by its deadline, and a request made under a
// CancellationScope ends when the scope is cancelled.
#pragma once

#include "api/ApiEnvelope.h"
#include "api/ChangelogDetail.h"
#include "api/ChangelogEntry.h"
#include "api/GameOverview.h"
#include "api/GamesPage.h"
#include "api/LoginResponse.h"
#include "api/PublicUser.h"
#include "api/TimezoneUpdateResult.h"
#include "api/UserSettings.h"
#include "network/SavedAnswers.h"
#include "network/TlsTrust.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace httplib {
class SSLClient;
struct Response;
}  // namespace httplib

namespace network {

// Query parameters for the log: "key=value, key=value".
std::string joinParams(const std::map<std::string, std::string>& params);

// A GET made conditional on a kept answer: the validators sent (as
// If-None-Match and If-Modified-Since), the ones the answer carries, and
// whether the service answered 304. Filled on the calling thread.
struct ConditionalGet {
    Validators sent;
    Validators received;
    bool notModified = false;
};

// Whether a failure means the service could not be reached at all (refused,
// no route, no name, no answer in time), as opposed to an answer that is an
// error.
bool isUnreachable(const api::ApiError& error);

class HttpClient {
public:
    // The request header that carries the signed-in user's token; its value
    // never appears in the log.
    static constexpr const char* tokenHeader = "QUORVEX_GAMES";

    // Parses the base URL ("https://host[:port][/ignored path]") and sets up the
    // library client. Throws std::invalid_argument for a bad URL and
    // std::runtime_error for anything else that fails.
    // caBundle: a PEM file of certificate authorities trusted besides the
    // system's ("" for none).
    explicit HttpClient(const std::string& baseUrl, const std::string& caBundle = defaultCaBundle());
    // The extra CA bundle this client's requests trust; the image downloads
    // trust the same. Any thread.
    std::string trustedCaBundle() const;
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // --- Generic operations: never throw, every failure is an envelope -------

    // Only "GET" is supported; anything else gives error 7002. With
    // `conditional`, its validators go out and a 304 sets notModified (the
    // envelope is then a failure the caller does not show).
    template <typename T>
    api::ApiEnvelope<T> makeRequest(const std::string& method, const std::string& path,
                                    const std::map<std::string, std::string>& params,
                                    const std::map<std::string, std::string>& headers,
                                    ConditionalGet* conditional = nullptr);

    // POSTs an already-serialised JSON body. Neither the body nor the answer is
    // logged.
    template <typename T>
    api::ApiEnvelope<T> postJson(const std::string& path, const std::string& body,
                                 const std::map<std::string, std::string>& headers);

    // Turns a library response into an envelope; url is only for the log,
    // logBody false keeps the body out of it.
    template <typename T>
    api::ApiEnvelope<T> parseResponse(const httplib::Response& response, const std::string& url,
                                      bool logBody);

    // --- Endpoint operations ------------------------------------------------

    // The catalogue's operations may be made conditional (makeRequest).
    api::ApiEnvelope<api::GamesPage> getGames(const std::string& search, const std::string& type, int page,
                                              int pageSize, ConditionalGet* conditional = nullptr);
    api::ApiEnvelope<api::GameOverview> getGame(const std::string& username, const std::string& gameId,
                                                ConditionalGet* conditional = nullptr);
    api::ApiEnvelope<std::vector<api::ChangelogEntry>> getGameChangelog(
        const std::string& username, const std::string& gameId, ConditionalGet* conditional = nullptr);
    api::ApiEnvelope<api::ChangelogDetail> getChangelogDetail(const std::string& username,
                                                              const std::string& gameId,
                                                              const std::string& changelogId,
                                                              ConditionalGet* conditional = nullptr);
    api::ApiEnvelope<api::PublicUser> getPublicUser(const std::string& username);
    api::ApiEnvelope<api::UserSettings> getUserSettings(const std::string& jwt);
    // The POST operations serialise their body first: a string that is not
    // valid UTF-8 makes them throw the JSON library's type error.
    api::ApiEnvelope<api::TimezoneUpdateResult> updateTimezone(const std::string& jwt,
                                                               const std::string& timezone);
    api::ApiEnvelope<LoginResponse> loginWithEmail(const std::string& email, const std::string& password,
                                                   const std::string& deviceToken);
    api::ApiEnvelope<LoginResponse> verifyLoginCode(const std::string& email, const std::string& code);
    api::ApiEnvelope<LoginResponse> resendLoginCode(const std::string& email);
    api::ApiEnvelope<LoginResponse> requestTotpEmail(const std::string& enrollmentToken);
    api::ApiEnvelope<LoginResponse> verifyTotp(const std::string& enrollmentToken, const std::string& code);

    // --- Supporting operations ----------------------------------------------

    // Percent-encodes every byte but ASCII letters, digits and "-._~" as %XX
    // (upper-case hexadecimal).
    static std::string urlEncode(const std::string& value);
    // key=value pairs, both encoded, in key order, joined with "&"; no "?".
    static std::string buildQueryString(const std::map<std::string, std::string>& params);

    // The parts taken from the base URL.
    const std::string& getHost() const { return host; }
    int getPort() const { return port; }

    // Time from a request's start to its last byte; past it the request fails
    // with "Request timeout".
    static constexpr std::chrono::milliseconds requestDeadline{30000};

    // --- For tests only -------------------------------------------------------
    // Later requests trust caBundle (besides the system store) and use the
    // given timeouts and deadline. The program never calls this.
    struct TestOptions {
        std::string caBundle;
        std::chrono::milliseconds connectionTimeout{30000};
        std::chrono::milliseconds readTimeout{30000};
        std::chrono::milliseconds deadline = requestDeadline;
    };
    void setTestOptions(const TestOptions& options);

private:
    // What the shared part of response handling needs to know of a typed
    // envelope it has just read.
    struct EnvelopeStatus {
        bool success = false;
        std::optional<api::ApiError> error;
    };
    // Reads a parsed body into the caller's typed envelope; throws the JSON
    // library's errors.
    using EnvelopeReader = std::function<EnvelopeStatus(const nlohmann::json& body)>;

    template <typename T>
    static EnvelopeReader readInto(api::ApiEnvelope<T>& envelope);

    // The untyped halves of the generic operations. Each returns the error of
    // a failed outcome, or nothing when the envelope filled by reader is the
    // result.
    std::optional<api::ApiError> performGet(const std::string& method, const std::string& path,
                                            const std::map<std::string, std::string>& params,
                                            const std::map<std::string, std::string>& headers,
                                            const EnvelopeReader& reader, ConditionalGet* conditional);
    std::optional<api::ApiError> performPost(const std::string& path, const std::string& body,
                                             const std::map<std::string, std::string>& headers,
                                             const EnvelopeReader& reader);
    std::optional<api::ApiError> readResponse(const httplib::Response& response, const std::string& url,
                                              bool logBody, const EnvelopeReader& reader);

    // What one request needs to know of the settings, copied at its start.
    using Settings = TestOptions;

    void parseBaseUrl(const std::string& url);
    Settings currentSettings() const;
    std::shared_ptr<httplib::SSLClient> createClient(const Settings& settings) const;

    // Configuration, fixed after construction
    std::string baseUrl;
    std::string host;
    int port = 443;

    // Trust and timeouts of the next requests, guarded by settingsMutex
    mutable std::mutex settingsMutex;
    Settings settings;
};

// --- Template definitions -----------------------------------------------------

template <typename T>
HttpClient::EnvelopeReader HttpClient::readInto(api::ApiEnvelope<T>& envelope) {
    return [&envelope](const nlohmann::json& body) {
        envelope = body.get<api::ApiEnvelope<T>>();
        return EnvelopeStatus{envelope.success, envelope.error};
    };
}

template <typename T>
api::ApiEnvelope<T> HttpClient::makeRequest(const std::string& method, const std::string& path,
                                            const std::map<std::string, std::string>& params,
                                            const std::map<std::string, std::string>& headers,
                                            ConditionalGet* conditional) {
    api::ApiEnvelope<T> envelope;
    if (auto failure = performGet(method, path, params, headers, readInto(envelope), conditional)) {
        return api::makeErrorEnvelope<T>(failure->code, std::move(failure->message));
    }
    return envelope;
}

template <typename T>
api::ApiEnvelope<T> HttpClient::postJson(const std::string& path, const std::string& body,
                                         const std::map<std::string, std::string>& headers) {
    api::ApiEnvelope<T> envelope;
    if (auto failure = performPost(path, body, headers, readInto(envelope))) {
        return api::makeErrorEnvelope<T>(failure->code, std::move(failure->message));
    }
    return envelope;
}

template <typename T>
api::ApiEnvelope<T> HttpClient::parseResponse(const httplib::Response& response, const std::string& url,
                                              bool logBody) {
    // Inside a request this boundary is the request's own; called alone it
    // still keeps its promise never to throw.
    try {
        api::ApiEnvelope<T> envelope;
        if (auto failure = readResponse(response, url, logBody, readInto(envelope))) {
            return api::makeErrorEnvelope<T>(failure->code, std::move(failure->message));
        }
        return envelope;
    } catch (const std::exception& e) {
        return api::makeErrorEnvelope<T>(7000, std::string("Exception during request: ") + e.what());
    } catch (...) {
        return api::makeErrorEnvelope<T>(7000, "Unknown exception during request");
    }
}

}  // namespace network
