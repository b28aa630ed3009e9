/*
 * Sends JSON requests over HTTPS and turns each outcome into a read envelope or an ApiError. The
 * endpoint methods near the end build path, parameters and headers; performGet and performPost run
 * the exchange on a client made for that one request, and readResponse judges the status and hands
 * the parsed body to the caller's reader. Code 6000 means the exchange gave no usable answer, 7000
 * an exception, 7001 a success status with an unreadable body and 7002 a method other than GET.
 * Settings are copied under settingsMutex for each request. GET bodies are logged in part, POST
 * bodies not at all.
 */
#include "network/HttpClient.h"

#include "platform/ControlCharacters.h"

#include "network/CancellationScope.h"
#include "network/TlsTrust.h"
#include "platform/HttpsUrl.h"
#include "platform/Platform.h"
#include "platform/SecureWipe.h"

#include <httplib.h>
#include <openssl/err.h>

#include <algorithm>
#include <stdexcept>

namespace network {

namespace {

// Client settings
constexpr std::chrono::milliseconds requestTimeout{30000};  // connection and read

// The largest answer body taken in: answers are JSON records and pages of
// them, far below this.
constexpr std::size_t kMaxResponseBodyBytes = 16u * 1024u * 1024u;

// Collects an answer's body as it arrives and stops the exchange once it
// grows past the limit (the library would report that as a failed read).
struct BoundedBody {
    std::string text;
    bool tooLarge = false;

    // The returned function holds a pointer to this object, so the object must stay in place until
    // the exchange is over. Both callers keep it as a local declared before the exchange.
    httplib::ContentReceiver receiver() {
        return [this](const char* data, std::size_t length) {
            // Written as a subtraction so that a huge length cannot overflow a sum; text never
            // grows past the limit, so the difference cannot wrap either. With 10 bytes of room
            // left, a chunk of 10 is taken and one of 11 stops the exchange.
            if (length > kMaxResponseBodyBytes - text.size()) {
                tooLarge = true;
                return false;
            }
            text.append(data, length);
            return true;
        };
    }
};

// Logging limits
constexpr std::size_t maxLoggedBodyBytes = 500;
constexpr std::size_t maxLoggedResponseHeaders = 5;

// Request headers for the log: the token's value never appears.
std::string joinRedactedHeaders(const std::map<std::string, std::string>& headers) {
    std::string joined;
    for (const auto& [name, value] : headers) {
        if (!joined.empty()) {
            joined += ", ";
        }
        // The name is compared exactly, so a caller has to use tokenHeader itself as the key for
        // the value to be hidden.
        joined += name + ": " + (name == HttpClient::tokenHeader ? std::string("[REDACTED]") : value);
    }
    return joined;
}

// What the log shows of a body: its first maxLoggedBodyBytes, with every
// control character escaped, so that a body cannot forge a log line.
std::string loggableBody(const std::string& body) {
    if (body.size() > maxLoggedBodyBytes) {
        // Cut before escaping, so the limit counts bytes of the body and the logged text can be
        // longer. A 600-byte body shows its first 500 bytes and the mark.
        return platform::escapedForLog(std::string_view(body).substr(0, maxLoggedBodyBytes)) +
               "... (truncated)";
    }
    return platform::escapedForLog(body);
}

httplib::Headers toLibraryHeaders(const std::map<std::string, std::string>& headers) {
    httplib::Headers converted;
    for (const auto& [name, value] : headers) {
        converted.emplace(name, value);
    }
    return converted;
}

// What a failed exchange shows, in words; the library's code goes to the log.
std::string transportErrorMessage(const httplib::Result& result) {
    // Tested before the switch, which would give the general message for every failed handshake.
    if (result.error() == httplib::Error::SSLConnection && refusedForOldTls(result.ssl_backend_error())) {
        return "The server offers only an old, unsafe version of TLS";
    }
    // isUnreachable() compares the texts "Connection failed" and "Request timeout" word for word,
    // so a change to either here must be made there as well.
    switch (result.error()) {
        case httplib::Error::Connection:
            return "Connection failed";
        // The library reports a read timeout as a read failure, or (since
        // it has a dedicated code) as Timeout; both mean the answer never came.
        case httplib::Error::Read:
        case httplib::Error::Timeout:
        case httplib::Error::ConnectionTimeout:
            return "Request timeout";
        case httplib::Error::ExceedRedirectCount:
            return "Too many redirects";
        case httplib::Error::SSLConnection:
            return "A secure connection to the server could not be made";
        case httplib::Error::SSLLoadingCerts:
            return "The trusted certificates could not be read";
        case httplib::Error::SSLServerVerification:
            return "The server's certificate is not trusted";
        case httplib::Error::SSLServerHostnameVerification:
            return "The server's certificate is for another host";
        case httplib::Error::ExceedMaxPayloadSize:
            return "Response too large";
        case httplib::Error::ConnectionClosed:
            return "The server closed the connection";
        default:
            return "Network error";
    }
}

// Validators longer than this are not kept: no service sends such, and a
// kept one goes out again with every request.
constexpr std::size_t maxValidatorBytes = 512;

std::string boundedValidator(const httplib::Response& response, const char* name) {
    std::string value = response.get_header_value(name);
    // The explicit length 3 puts the zero byte into the set; without it the string would end
    // before it. A value with a line break could not go back out as one header, so it is dropped
    // like one that is too long, and an empty result means there is no validator to send.
    if (value.size() > maxValidatorBytes ||
        value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return {};
    }
    return value;
}

// Logs the library's code of a failed exchange beside the words shown, and
// OpenSSL's reason for a failed handshake.
void logTransportError(const char* operation, const httplib::Result& result) {
    const httplib::Error error = result.error();
    // OpenSSL's reason is added only for a failed handshake that left a code; other errors have
    // just the library's own code and name.
    if (error == httplib::Error::SSLConnection && result.ssl_backend_error() != 0) {
        char reason[256];
        ERR_error_string_n(static_cast<unsigned long>(result.ssl_backend_error()), reason, sizeof reason);
        logError("HttpClient::%s: Transport error code %d (%s: %s)", operation, static_cast<int>(error),
                 httplib::to_string(error).c_str(), reason);
        return;
    }
    logError("HttpClient::%s: Transport error code %d (%s)", operation, static_cast<int>(error),
             httplib::to_string(error).c_str());
}

// Overwrites the text of a serialised request body that held a secret.
void wipe(std::string& text) { platform::wipeString(text); }

}  // namespace

bool isUnreachable(const api::ApiError& error) {
    // Code 6000 also covers cancelled, oversized and untrusted exchanges, so the message is needed
    // to pick out the two cases where the server could not be reached in time.
    return error.code == 6000 && (error.message == "Connection failed" || error.message == "Request timeout");
}

// For the log only: pairs appear unencoded, as "page=2, search=a b", and control characters are
// escaped over the whole text. The query that is sent comes from buildQueryString().
std::string joinParams(const std::map<std::string, std::string>& params) {
    std::string joined;
    for (const auto& [key, value] : params) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += key + "=" + value;
    }
    return platform::escapedForLog(joined);
}

// A bad URL fails here and not at the first request. Standard exceptions pass through unchanged
// and anything else becomes a runtime_error, so a caller needs to catch only std::exception.
HttpClient::HttpClient(const std::string& baseUrl, const std::string& caBundle) : baseUrl(baseUrl) {
    try {
        parseBaseUrl(baseUrl);
        // The trust store is loaded by the first request, on its thread.
        settings = {caBundle, requestTimeout, requestTimeout, requestDeadline};
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        throw std::runtime_error("Unknown error initializing HTTP client");
    }
}

HttpClient::~HttpClient() = default;

std::string HttpClient::trustedCaBundle() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settings.caBundle;
}

void HttpClient::parseBaseUrl(const std::string& url) {
    // A path after the authority is accepted and ignored.
    platform::HttpsUrlFault fault = platform::HttpsUrlFault::None;
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(url, &fault);
    // Host and port are assigned only after the whole URL has been accepted, and the fault serves
    // only to choose the message.
    if (!parsed) {
        throw std::invalid_argument(fault == platform::HttpsUrlFault::BadPort
                                        ? "Invalid port number in URL: " + url
                                        : "Invalid base URL format: " + url);
    }
    host = parsed->host;
    port = parsed->port;
}

namespace {

void setTimeout(std::chrono::milliseconds timeout, void (httplib::ClientImpl::*setter)(time_t, time_t),
                httplib::ClientImpl& client) {
    (client.*setter)(static_cast<time_t>(timeout.count() / 1000),
                     static_cast<time_t>(timeout.count() % 1000 * 1000));
}

}  // namespace

// Returns a copy, so a request keeps one consistent set of options even if setTestOptions()
// replaces them while it runs.
HttpClient::Settings HttpClient::currentSettings() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settings;
}

std::shared_ptr<httplib::SSLClient> HttpClient::createClient(const Settings& options) const {
    auto created = std::make_shared<httplib::SSLClient>(host, port);
    applyTlsTrust(*created, options.caBundle);
    // Connecting may not take longer than the whole request is allowed: a 30000 ms timeout with a
    // 5000 ms deadline gives 5000.
    setTimeout(std::min(options.connectionTimeout, options.deadline),
               &httplib::ClientImpl::set_connection_timeout, *created);
    setTimeout(options.readTimeout, &httplib::ClientImpl::set_read_timeout, *created);
    // The read timeout bounds each wait; the deadline bounds the whole
    // request, so a server that drips its answer cannot hold it for long.
    created->set_max_timeout(static_cast<time_t>(options.deadline.count()));
    // Each request opens its own connection, and a redirect is an HTTP error.
    created->set_keep_alive(false);
    created->set_follow_location(false);
    // A POST goes out as two writes (headers, body); without this the body
    // waits for the server's delayed acknowledgement.
    created->set_tcp_nodelay(true);
    return created;
}

// Replaces all the settings at once, the CA bundle included. Requests already running keep their
// copy; later ones use the new values.
void HttpClient::setTestOptions(const TestOptions& options) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    settings = options;
}

std::string HttpClient::urlEncode(const std::string& value) {
    try {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string encoded;
        encoded.reserve(value.size() * 3);
        for (const char c : value) {
            // Plain char may be signed, and a byte such as 0xC3 would then be negative and index
            // outside the hex table. As unsigned it gives "%C3".
            const auto byte = static_cast<unsigned char>(c);
            // Only the unreserved characters of a URL stay as they are. A space becomes "%20", not
            // "+", and "/" becomes "%2F", so a value can be used as one path segment or one query
            // value.
            if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
                encoded += c;
            } else {
                encoded += '%';
                encoded += hex[byte >> 4];
                encoded += hex[byte & 0x0F];
            }
        }
        return encoded;
    } catch (...) {
        return value;
    }
}

// The map is sorted by key, so the same parameters give the same query. Encoding both sides keeps
// a "&" or "=" inside a value from splitting it: search "a&b" with page 2 gives
// "page=2&search=a%26b".
std::string HttpClient::buildQueryString(const std::map<std::string, std::string>& params) {
    std::string query;
    for (const auto& [key, value] : params) {
        if (!query.empty()) {
            query += '&';
        }
        query += urlEncode(key) + "=" + urlEncode(value);
    }
    return query;
}

namespace {

// How one exchange with the library ended, beyond its result.
enum class Ending { Finished, Cancelled, PastDeadline };

// The result stays empty when the exchange was cancelled before anything was sent, so callers test
// it first and look at the ending only when there is none.
struct Exchange {
    httplib::Result result;
    Ending ending = Ending::Finished;
};

// Runs send on the library client, registered with the cancellation scope
// bound on this thread.
template <typename Send>
Exchange exchange(const std::shared_ptr<httplib::SSLClient>& library, std::chrono::milliseconds deadline,
                  Send send) {
    CancellationScope::Registration registration(CancellationScope::current(), library);
    // Hands each socket over as the library creates it, so that a cancel can reach it while it is
    // still connecting. The hook refers to the local registration, so the client must not open a
    // connection after this function returns; both callers make a client for this call alone.
    library->set_socket_options([&registration](int socket) { registration.adoptSocket(socket); });
    Exchange done;
    // Checked after registering, so a cancel that came earlier is noticed here and no request is
    // sent.
    if (registration.cancelled()) {
        done.ending = Ending::Cancelled;
        return done;
    }
    const auto start = std::chrono::steady_clock::now();
    done.result = send(*library);
    // Only a failed exchange is classified: an answer that arrived in full counts even if a cancel
    // came at the last moment. Cancel is tested before the time, because a cut socket can fail
    // with any error.
    if (!done.result) {
        if (registration.cancelled()) {
            done.ending = Ending::Cancelled;
        } else if (done.result.error() == httplib::Error::Timeout ||
                   std::chrono::steady_clock::now() - start >= deadline) {
            // The elapsed time is tested as well as the error code, since running out of time can
            // also show up as a failed read.
            done.ending = Ending::PastDeadline;
        }
    }
    return done;
}

// The library decodes and re-encodes every query it is given (a space goes
// out as "+", "!" unescaped), so the wire would differ from the log. It is
// given the path alone, and the request line it has written is completed
// here with the query as built, just before the headers go out.
void sendTargetAsBuilt(httplib::ClientImpl& library, const std::string& target) {
    // The path already holds its percent signs, so the library must not encode it a second time.
    library.set_path_encode(false);
    library.set_header_writer([target](httplib::Stream& stream, httplib::Headers& headers) {
        if (auto* buffer = dynamic_cast<httplib::detail::BufferStream*>(&stream)) {
            // The buffer holds exactly the request line so far.
            auto& text = const_cast<std::string&>(buffer->get_buffer());
            const auto methodEnd = text.find(' ');
            const auto versionStart = text.rfind(" HTTP/1.1\r\n");
            // In "GET /api/v1/public/games HTTP/1.1" the method ends at 3, and what lies between
            // there and the version is replaced by the target with its query. The version is
            // searched from the end, so it is found after the path. A line not in this form is
            // left alone.
            if (methodEnd != std::string::npos && versionStart != std::string::npos &&
                methodEnd < versionStart) {
                text.replace(methodEnd + 1, versionStart - methodEnd - 1, target);
            }
        }
        // A custom writer takes the place of the library's own, so the headers have to be written
        // here too.
        return httplib::detail::write_headers(stream, headers);
    });
}

}  // namespace

std::optional<api::ApiError> HttpClient::performGet(const std::string& method, const std::string& path,
                                                    const std::map<std::string, std::string>& params,
                                                    const std::map<std::string, std::string>& headers,
                                                    const EnvelopeReader& reader,
                                                    ConditionalGet* conditional) {
    try {
        std::string target = path;
        const std::string query = buildQueryString(params);
        if (!query.empty()) {
            target += "?" + query;
        }
        // This escaped text goes to the log only; the request is built from path and target.
        const std::string url = platform::escapedForLog(baseUrl + target);

        logInfo("HttpClient::makeRequest: %s %s", method.c_str(), url.c_str());
        if (!params.empty()) {
            logInfo("HttpClient::makeRequest: Query params: %s", joinParams(params).c_str());
        }
        if (!headers.empty()) {
            logInfo("HttpClient::makeRequest: Headers: %s", joinRedactedHeaders(headers).c_str());
        }
        httplib::Headers libraryHeaders = toLibraryHeaders(headers);
        // A null conditional makes a plain GET. Each validator is sent only if it was kept, so a
        // first request has neither header and gets the full answer.
        if (conditional != nullptr) {
            if (!conditional->sent.etag.empty()) {
                libraryHeaders.emplace("If-None-Match", conditional->sent.etag);
            }
            if (!conditional->sent.lastModified.empty()) {
                libraryHeaders.emplace("If-Modified-Since", conditional->sent.lastModified);
            }
        }

        // Refused before a client is made, so nothing goes out on the network.
        if (method != "GET") {
            logError("HttpClient::makeRequest: Unsupported HTTP method: %s", method.c_str());
            return api::ApiError{7002, "Unsupported HTTP method: " + method};
        }

        const Settings options = currentSettings();
        BoundedBody body;
        Exchange done = exchange(createClient(options), options.deadline, [&](httplib::SSLClient& library) {
            sendTargetAsBuilt(library, target);
            return library.Get(path, libraryHeaders, body.receiver());
        });
        if (done.result) {
            // With a receiver the library does not fill the result's body, so the collected text
            // is moved in for readResponse() to find in the usual place.
            done.result->body = std::move(body.text);
            if (conditional != nullptr) {
                // Stored for every answer, whatever its status, before the status is looked at.
                conditional->received = {boundedValidator(*done.result, "ETag"),
                                         boundedValidator(*done.result, "Last-Modified")};
                // A 304 makes sense only as the reply to a validator. If none was sent, there is
                // no kept answer to fall back on and readResponse() treats the 304 as an HTTP
                // error.
                const bool asked = !conditional->sent.etag.empty() || !conditional->sent.lastModified.empty();
                if (done.result->status == 304 && asked) {
                    logInfo("HttpClient::parseResponse: Status 304 (URL: %s)", url.c_str());
                    logInfo("HttpClient::parseResponse: Not modified (URL: %s)", url.c_str());
                    // The kept answer is the result: the request has done its job.
                    logInfo("HttpClient::parseResponse: Request successful (URL: %s)", url.c_str());
                    conditional->notModified = true;
                    return api::ApiError{304, "Not modified"};
                }
            }
            return readResponse(*done.result, url, true, reader);
        }
        // tooLarge comes first, because the receiver ends the exchange itself and the library then
        // reports just a failure. The library's own error is used last, when neither a cancel nor
        // the deadline explains the end.
        std::string message = body.tooLarge                         ? std::string("Response too large")
                              : done.ending == Ending::Cancelled    ? std::string("Request cancelled")
                              : done.ending == Ending::PastDeadline ? std::string("Request timeout")
                                                                    : transportErrorMessage(done.result);
        if (done.ending == Ending::Finished && !body.tooLarge) {
            logTransportError("makeRequest", done.result);
        }
        logError("HttpClient::makeRequest: Request failed - %s (URL: %s)", message.c_str(), url.c_str());
        // The text after code 6000 is what isUnreachable() looks at, so a GET past its deadline
        // counts as unreachable.
        return api::ApiError{6000, std::move(message)};
    } catch (const std::exception& e) {
        logError("HttpClient::makeRequest: Exception during request: %s (Path: %s)",
                 platform::escapedForLog(e.what()).c_str(), platform::escapedForLog(path).c_str());
        return api::ApiError{7000, std::string("Exception during request: ") + e.what()};
    } catch (...) {
        logError("HttpClient::makeRequest: Unknown exception during request (Path: %s)",
                 platform::escapedForLog(path).c_str());
        return api::ApiError{7000, "Unknown exception during request"};
    }
}

std::optional<api::ApiError> HttpClient::performPost(const std::string& path, const std::string& body,
                                                     const std::map<std::string, std::string>& headers,
                                                     const EnvelopeReader& reader) {
    // Bodies carry passwords and codes and answers carry tokens: neither is
    // logged, and a transport failure only by the library's code.
    try {
        logInfo("HttpClient::postJson: POST %s%s", baseUrl.c_str(), path.c_str());
        const httplib::Headers libraryHeaders = toLibraryHeaders(headers);
        const Settings options = currentSettings();
        BoundedBody answer;
        Exchange done = exchange(createClient(options), options.deadline, [&](httplib::SSLClient& library) {
            // The paths given to POST have no query, so the request line needs none of the
            // completion done for GET.
            return library.Post(path, libraryHeaders, body, "application/json", answer.receiver());
        });
        if (done.result) {
            done.result->body = std::move(answer.text);
            return readResponse(*done.result, baseUrl + path, false, reader);
        }
        // The same order of causes as in performGet(): the size limit, then cancel and deadline,
        // and the library's error only when none of them applies.
        if (answer.tooLarge) {
            return api::ApiError{6000, "Response too large"};
        }
        switch (done.ending) {
            case Ending::Cancelled:
                return api::ApiError{6000, "Request cancelled"};
            case Ending::PastDeadline:
                return api::ApiError{6000, "Request timeout"};
            case Ending::Finished:
                break;
        }
        logTransportError("postJson", done.result);
        return api::ApiError{6000, transportErrorMessage(done.result)};
    } catch (const std::exception& e) {
        return api::ApiError{7000, std::string("Exception during request: ") + e.what()};
    } catch (...) {
        return api::ApiError{7000, "Unknown exception during request"};
    }
}

// Returns nullopt once the reader has been given the parsed envelope, and an ApiError when no
// envelope could be read. logBody is false for POST, which keeps the body out of both the normal
// and the error lines.
std::optional<api::ApiError> HttpClient::readResponse(const httplib::Response& response,
                                                      const std::string& url, bool logBody,
                                                      const EnvelopeReader& reader) {
    const int status = response.status;
    logInfo("HttpClient::parseResponse: Status %d (URL: %s)", status, url.c_str());
    if (!response.headers.empty()) {
        std::string joined;
        std::size_t count = 0;
        for (const auto& [name, value] : response.headers) {
            // The counter is compared before it grows, so five headers are joined and the sixth
            // ends the loop.
            if (count++ == maxLoggedResponseHeaders) {
                break;
            }
            if (!joined.empty()) {
                joined += ", ";
            }
            joined += name + ": " + value;
        }
        logInfo("HttpClient::parseResponse: Headers: %s", platform::escapedForLog(joined).c_str());
    }
    const std::string& body = response.body;
    const std::string loggable = loggableBody(body);
    if (logBody) {
        logInfo("HttpClient::parseResponse: Response body (%zu bytes): %s", body.size(), loggable.c_str());
    }

    if (status >= 200 && status <= 299) {
        // A success must carry an envelope, so an empty body is an error even with a status such
        // as 204.
        if (body.empty()) {
            logError("HttpClient::parseResponse: Empty response body (URL: %s)", url.c_str());
            return api::ApiError{7001, "Empty response body"};
        }
        try {
            // The reader runs inside the try, so a body that is valid JSON of the wrong shape, and
            // makes it throw a JSON exception, ends as code 7001 as well.
            const EnvelopeStatus envelope = reader(nlohmann::json::parse(body));
            if (envelope.success) {
                logInfo("HttpClient::parseResponse: Request successful (URL: %s)", url.c_str());
            } else if (envelope.error) {
                logWarn("HttpClient::parseResponse: API error - Code: %d, Message: %s (URL: %s)",
                        envelope.error->code, platform::escapedForLog(envelope.error->message).c_str(),
                        url.c_str());
            }
            // Also reached when the envelope itself reports an error. The reader has seen that
            // error, so it is not returned a second time here.
            return std::nullopt;
        } catch (const nlohmann::json::parse_error& e) {
            // The JSON library puts the text it last read into its message. That could be part of
            // a token in a POST answer, so the quote is taken out before the message is logged or
            // returned.
            const std::string reason = api::withoutQuotedInput(e.what());
            if (logBody) {
                logError("HttpClient::parseResponse: Invalid JSON response: %s (URL: %s, Body: %s)",
                         reason.c_str(), url.c_str(), loggable.c_str());
            } else {
                logError("HttpClient::parseResponse: Invalid JSON response: %s (URL: %s)", reason.c_str(),
                         url.c_str());
            }
            return api::ApiError{7001, "Invalid JSON response: " + reason};
        } catch (const nlohmann::json::exception& e) {
            logError("HttpClient::parseResponse: JSON parsing error: %s (URL: %s)",
                     platform::escapedForLog(e.what()).c_str(), url.c_str());
            return api::ApiError{7001, std::string("JSON parsing error: ") + e.what()};
        }
    }

    // The defaults for the status come first and stand if the body brings nothing better: an HTML
    // error page fails to parse, and an array or an object without "error" changes nothing.
    api::ApiError error = api::errorFromHttpStatus(status);
    if (!body.empty()) {
        // A server error object replaces the defaults as far as it can be
        // read; whatever fails here is ignored.
        try {
            const auto parsed = nlohmann::json::parse(body);
            if (parsed.is_object()) {
                const auto it = parsed.find("error");
                if (it != parsed.end()) {
                    api::from_json(*it, error);
                }
            }
        } catch (const std::exception&) {
        }
    }
    // Escaped for the log lines only; the returned error keeps the server's text as it came.
    const std::string message = platform::escapedForLog(error.message);
    if (logBody) {
        logError("HttpClient::parseResponse: HTTP error %d - Code: %d, Message: %s (URL: %s, Body: %s)",
                 status, error.code, message.c_str(), url.c_str(), loggable.c_str());
    } else {
        logError("HttpClient::parseResponse: HTTP error %d - Code: %d, Message: %s (URL: %s)", status,
                 error.code, message.c_str(), url.c_str());
    }
    return error;
}

// --- Endpoint operations ------------------------------------------------------

namespace {

const std::map<std::string, std::string> noParams;
const std::map<std::string, std::string> noHeaders;

// Both parts are encoded, so a slash in a name cannot add a path segment: "a/b" goes out as
// "a%2Fb".
std::string gamePath(const std::string& username, const std::string& gameId) {
    return "/api/v1/public/user/" + HttpClient::urlEncode(username) + "/games/" +
           HttpClient::urlEncode(gameId);
}

}  // namespace

api::ApiEnvelope<api::GamesPage> HttpClient::getGames(const std::string& search, const std::string& type,
                                                      int page, int pageSize, ConditionalGet* conditional) {
    std::map<std::string, std::string> params;
    // Empty or out-of-range filters are left out, and the server's own defaults apply. With no
    // search, no type, page 1 and size 20 the query is "page=1&page_size=20"; page 0 or below
    // sends no page at all.
    if (!search.empty()) {
        params["search"] = search;
    }
    if (!type.empty()) {
        params["type"] = type;
    }
    if (page >= 1) {
        params["page"] = std::to_string(page);
    }
    if (pageSize > 0) {
        params["page_size"] = std::to_string(pageSize);
    }
    return makeRequest<api::GamesPage>("GET", "/api/v1/public/games", params, noHeaders, conditional);
}

api::ApiEnvelope<api::GameOverview> HttpClient::getGame(const std::string& username,
                                                        const std::string& gameId,
                                                        ConditionalGet* conditional) {
    return makeRequest<api::GameOverview>("GET", gamePath(username, gameId), noParams, noHeaders,
                                          conditional);
}

api::ApiEnvelope<std::vector<api::ChangelogEntry>> HttpClient::getGameChangelog(const std::string& username,
                                                                                const std::string& gameId,
                                                                                ConditionalGet* conditional) {
    return makeRequest<std::vector<api::ChangelogEntry>>("GET", gamePath(username, gameId) + "/changelog",
                                                         noParams, noHeaders, conditional);
}

api::ApiEnvelope<api::ChangelogDetail> HttpClient::getChangelogDetail(const std::string& username,
                                                                      const std::string& gameId,
                                                                      const std::string& changelogId,
                                                                      ConditionalGet* conditional) {
    // The changelog id is one more segment below the game's path, so it is encoded like the other
    // two. A conditional given by the caller is passed on unchanged.
    return makeRequest<api::ChangelogDetail>(
        "GET", gamePath(username, gameId) + "/changelog/" + urlEncode(changelogId), noParams, noHeaders,
        conditional);
}

api::ApiEnvelope<api::PublicUser> HttpClient::getPublicUser(const std::string& username) {
    return makeRequest<api::PublicUser>("GET", "/api/v1/public/user/" + urlEncode(username), noParams,
                                        noHeaders);
}

api::ApiEnvelope<api::UserSettings> HttpClient::getUserSettings(const std::string& jwt) {
    // The token travels as a header under tokenHeader, the key that joinRedactedHeaders() hides in
    // the log, and is not part of the URL, which is logged.
    return makeRequest<api::UserSettings>("GET", "/api/v1/private/settings", noParams, {{tokenHeader, jwt}});
}

namespace {

// Compact, keys sorted, strict UTF-8: throws the JSON library's type error
// for a string that is not valid UTF-8.
std::string serialise(const nlohmann::json& body) { return body.dump(); }

}  // namespace

api::ApiEnvelope<api::TimezoneUpdateResult> HttpClient::updateTimezone(const std::string& jwt,
                                                                       const std::string& timezone) {
    // The braces make an object with one field, {"timezone": ...}. It is serialised before the
    // request's own try block, so text that is not valid UTF-8 reaches the caller as an exception
    // and not as an ApiError.
    const std::string body = serialise({{"timezone", timezone}});
    return postJson<api::TimezoneUpdateResult>("/api/v1/private/account/timezone", body,
                                               {{tokenHeader, jwt}});
}

api::ApiEnvelope<LoginResponse> HttpClient::loginWithEmail(const std::string& email,
                                                           const std::string& password,
                                                           const std::string& deviceToken) {
    nlohmann::json fields = {{"email", email}, {"password", password}};
    // The field is left out when there is no device token, instead of being sent empty.
    if (!deviceToken.empty()) {
        fields["device_token"] = deviceToken;
    }
    std::string body = serialise(fields);
    // Done after serialising, as the body would otherwise carry the overwritten text. get_ref
    // gives the string inside the JSON object itself; a plain get would return a copy, and only
    // that copy would be overwritten.
    wipe(fields["password"].get_ref<std::string&>());
    auto result = postJson<LoginResponse>("/api/v1/public/login/email", body, noHeaders);
    // The body is needed until the exchange has ended, so it is wiped only then. That is why the
    // result is held in a variable and the body is not const.
    wipe(body);
    return result;
}

api::ApiEnvelope<LoginResponse> HttpClient::verifyLoginCode(const std::string& email,
                                                            const std::string& code) {
    nlohmann::json fields = {{"email", email}, {"code", code}};
    std::string body = serialise(fields);
    // The same order as in loginWithEmail(): serialise, wipe the field, send, wipe the body. The
    // login code is a secret like the password, while the e-mail address is left as it is.
    wipe(fields["code"].get_ref<std::string&>());
    auto result = postJson<LoginResponse>("/api/v1/public/login/code", body, noHeaders);
    wipe(body);
    return result;
}

api::ApiEnvelope<LoginResponse> HttpClient::resendLoginCode(const std::string& email) {
    // The body holds just the address, so it is built in place and not wiped.
    return postJson<LoginResponse>("/api/v1/public/login/resend", serialise({{"email", email}}), noHeaders);
}

api::ApiEnvelope<LoginResponse> HttpClient::requestTotpEmail(const std::string& enrollmentToken) {
    return postJson<LoginResponse>("/api/v1/public/login/totp/email",
                                   serialise({{"enrollment_token", enrollmentToken}}), noHeaders);
}

api::ApiEnvelope<LoginResponse> HttpClient::verifyTotp(const std::string& enrollmentToken,
                                                       const std::string& code) {
    // The enrollment token says which sign-in the code belongs to, so both go in one body. The
    // code is wiped in the JSON object as soon as it is serialised, and the body with both values
    // after the request.
    nlohmann::json fields = {{"enrollment_token", enrollmentToken}, {"code", code}};
    std::string body = serialise(fields);
    wipe(fields["code"].get_ref<std::string&>());
    auto result = postJson<LoginResponse>("/api/v1/public/oauth/totp", body, noHeaders);
    wipe(body);
    return result;
}

}  // namespace network
