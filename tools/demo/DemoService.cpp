/*
 * Runs an HTTPS server that offers a game catalogue, account sign-in, a browser portal, generated
 * images and files, a WebSocket sign-in channel and a local control endpoint. A request first
 * passes applyFaults(), which starts its timer, turns it away when the service is overloaded and
 * picks a fault; then come its handler, applyCut() for a shortened body, and logRequest().
 * Thread-local variables carry the timer and the chosen cut between these steps. A channel is
 * found by its connection id in a shared map, and portal handlers reach it by queueing text that
 * the channel's own thread sends. The constructor registers the routes, then run() binds and
 * listens until stop() raises the flag that the waiting loops watch.
 */
#include "DemoService.h"

#include "Canvas.h"
#include "Crypto.h"
#include "ImageEncoder.h"
#include "Log.h"
#include "RequestQueue.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <sstream>

namespace demo {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// Three places must agree on this path: the route, the checks made before the upgrade, and the
// fault lookup for an open channel.
constexpr const char* kChannelPath = "/api/v1/public/websocket";
constexpr const char* kSubprotocol = "quorvex";
constexpr const char* kTokenHeader = "QUORVEX_GAMES";
constexpr const char* kControlHeader = "X-Demo-Control";
constexpr int kMaxPageSize = 100;
// Counted from the moment newTicket() runs. A wrong code on the portal leads to a new ticket, so
// the user then has ten fresh minutes.
constexpr auto kTicketLifetime = std::chrono::minutes(10);
// The longest sleep of a channel thread before it looks again at its outbox, a drop request and
// the stop flag. A queued message therefore waits up to about a tenth of a second.
constexpr int kChannelPollMs = 100;
constexpr int kReadTimeoutSeconds = 5;
constexpr int kKeepAliveSeconds = 5;

// Per request thread: when the request began, and a cut to apply to its body.
thread_local Clock::time_point requestStart;
// Tells whether requestStart belongs to the request now being logged. logRequest() clears it, so a
// request that is logged without having passed applyFaultRules() shows 0.0 ms rather than a time
// left by an earlier one.
thread_local bool requestStarted = false;
// Chosen before routing, applied once the answer exists. Either the file handler or applyCut()
// takes it and resets it; applyFaultRules() also clears it at the start of a request, because
// threads are reused.
thread_local std::optional<FaultRule> pendingCut;
// Makes logRequest() report a closed connection in place of the status 500, which the client never
// receives.
thread_local bool closedByFault = false;

// Compact output. The replace handler puts U+FFFD where text isn't valid UTF-8; the library's
// default would throw. Answers can quote a request path, and a decoded path can hold such bytes.
std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The HTTP status and the body come from the same outcome, so they can't disagree. Retry-After is
// sent just for a positive wait, as zero means there is nothing to wait for.
void sendEnvelope(Response& res, const Outcome& outcome) {
    res.status = outcome.status;
    if (outcome.retryAfterSeconds > 0)
        res.set_header("Retry-After", std::to_string(outcome.retryAfterSeconds));
    res.set_content(dumpJson(outcome.envelope()), "application/json; charset=utf-8");
}

void sendData(Response& res, const json& data) { sendEnvelope(res, Outcome::ok(data)); }

void sendError(Response& res, int status, int code, const std::string& message) {
    sendEnvelope(res, Outcome::fail(status, code, message));
}

// The default error of each status, as the client maps them.
std::pair<int, std::string> defaultError(int status) {
    // The named codes don't follow the status number: 404 gives 4002 and 403 gives 4003. Other
    // statuses are multiplied by ten, so 429 gives 4290, the code that applyFaultRules() sends for
    // too many channels from one address.
    switch (status) {
        case 400:
            return {4000, "Bad request"};
        case 401:
            return {4001, "Unauthorized"};
        case 403:
            return {4003, "Forbidden"};
        case 404:
            return {4002, "Not found"};
        case 500:
            return {5001, "Internal server error"};
        case 502:
            return {5002, "Bad gateway"};
        case 503:
            return {5003, "Service unavailable"};
        default:
            return {status * 10, "HTTP error " + std::to_string(status)};
    }
}

// Both kinds of quote are escaped, so the result can stand inside an attribute value as well as in
// text. The input is read once, character by character, so the ampersands of added entities aren't
// escaped a second time.
std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Portal pages: no script (the policy forbids it), readable from a phone's
// 360 px up, every field with its label and the hints password managers use.
std::string page(const std::string& title, const std::string& body) {
    // The title is escaped here but the body is inserted as it comes. Callers must escape whatever
    // part of the body stems from a request or an account.
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           htmlEscape(title) +
           " - Orbalune</title><style>"
           "*{box-sizing:border-box}"
           "body{font-family:sans-serif;font-size:16px;line-height:1.4;max-width:36em;margin:2em auto;"
           "padding:0 1em;color:#222;background:#f6f5f2;overflow-wrap:anywhere}"
           "h1{font-size:1.4em}form{margin:1.5em 0}"
           "label{display:block;margin:.9em 0 .2em;font-weight:bold}"
           "input{display:block;font-size:1em;padding:.5em;width:100%;max-width:100%;"
           "border:1px solid #888;border-radius:4px}"
           "button{font-size:1em;padding:.6em 1.2em;min-height:44px;margin-top:1em;max-width:100%}"
           "@media (max-width:480px){body{margin:1em auto}button{width:100%}}"
           ".error{color:#a00}.note{color:#555;font-size:.9em}"
           "</style></head><body><main><h1>" +
           htmlEscape(title) + "</h1>" + body + "</main></body></html>";
}

// An empty error gives no markup, which lets one form builder serve both the first display and the
// display after a failure.
std::string errorNote(const std::string& error) {
    return error.empty() ? "" : "<p class=\"error\" role=\"alert\">" + htmlEscape(error) + "</p>";
}

std::string emailField() {
    return "<label for=\"email\">E-mail</label><input id=\"email\" name=\"email\" type=\"email\" "
           "autocomplete=\"username\" autocapitalize=\"none\" spellcheck=\"false\" inputmode=\"email\" "
           "required>";
}

std::string passwordField() {
    return "<label for=\"password\">Password</label><input id=\"password\" name=\"password\" "
           "type=\"password\" autocomplete=\"current-password\" required>";
}

// An e-mailed code is digits; the authenticator's form also takes recovery codes.
std::string codeField(bool digitsOnly) {
    return std::string(
               "<label for=\"code\">Code</label><input id=\"code\" name=\"code\" type=\"text\" "
               "autocomplete=\"one-time-code\" autocapitalize=\"none\" spellcheck=\"false\" ") +
           (digitsOnly ? "inputmode=\"numeric\" " : "") + "required>";
}

void sendPage(Response& res, int status, const std::string& title, const std::string& body) {
    res.status = status;
    // The pages carry connection ids and tickets in hidden fields, so no cache may keep them.
    res.set_header("Cache-Control", "no-store");
    // With everything denied by default, the inline style has to be allowed by name or the pages
    // would lose their layout. Forms may post back to this server and nowhere else.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
    res.set_content(page(title, body), "text/html; charset=utf-8");
}

std::string gateExplanation(const std::string& gate) {
    if (gate == "legal_required")
        return "The Terms of Service or the Privacy Policy changed. Review and accept them to keep using "
               "your account.";
    if (gate == "setup_required")
        return "Your account isn't set up yet. Choose a username and a password to finish it.";
    if (gate == "authenticator_choice_required")
        return "Choose whether to protect your account with an authenticator app, or skip it for now.";
    // A gate without its own text is shown by its raw name, so callers escape the result before
    // putting it in a page.
    return "Your account needs one more step (" + gate + ") before you can use it.";
}

std::string gateButton(const std::string& gate) {
    if (gate == "legal_required") return "Accept the new terms";
    if (gate == "setup_required") return "Finish setting up";
    if (gate == "authenticator_choice_required") return "Skip the authenticator for now";
    return "Complete this step";
}

bool isLoopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address.rfind("127.", 0) == 0 ||
           address == "::ffff:127.0.0.1";
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower has undefined behaviour for a negative char, which a byte
        // above 0x7F can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Decodes as a form does: "c%6Fde" becomes "code" and "+" becomes a space. A percent sign without
// two hexadecimal digits after it is kept as it stands, so std::stoi is called just on digits it
// can read.
std::string percentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// The request line's target as received (never form bodies), with the values
// of query members that are capabilities or secrets replaced.
std::string loggedTarget(const Request& req) {
    // Compared with the decoded key, ignoring case. A new query parameter that grants access or
    // carries a secret must be added here, or its value will appear in the log.
    static const char* secret[] = {"conn",   "code", "password",         "token",
                                   "ticket", "jwt",  "enrollment_token", "device_token"};
    const std::string& target = req.target.empty() ? req.path : req.target;
    // Without a question mark q is npos, and the substr() below then copies the whole target.
    const size_t q = target.find('?');
    std::string out = target.substr(0, q);
    if (q != std::string::npos) {
        std::stringstream query(target.substr(q + 1));
        bool first = true;
        for (std::string member; std::getline(query, member, '&');) {
            const size_t eq = member.find('=');
            // The key is decoded for the comparison but logged as it was typed: "?c%6Fde=123" is
            // recognised as "code" and logged as "?c%6Fde=[REDACTED]". A member without "=" has no
            // value to hide and is logged unchanged.
            const std::string key = member.substr(0, eq);
            const std::string decoded = percentDecoded(key);
            bool hide = false;
            for (const char* k : secret) hide = hide || equalsIgnoringCase(decoded, k);
            out += first ? "?" : "&";
            first = false;
            out += hide && eq != std::string::npos ? key + "=[REDACTED]" : member;
        }
    }
    // Control characters become question marks, so that a request can't start a new line in the
    // log or send commands to a terminal showing it.
    for (auto& ch : out) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    }
    return out;
}

// Gives -1 for a request without a TLS session; callers test for that before they poll or shut
// down the socket. The descriptor still belongs to the server, so it mustn't be closed here.
int socketOf(const Request& req) {
    if (!req.ssl) return -1;
    return SSL_get_fd(static_cast<SSL*>(const_cast<void*>(req.ssl)));
}

// The members of a JSON body, all strings; nullopt when the body is not such an object.
std::optional<json> jsonBody(const Request& req, std::initializer_list<const char*> required) {
    // With exceptions turned off, text that isn't JSON gives a discarded value. That isn't an
    // object either, so one test covers both cases and a bad body becomes a 400 rather than an
    // exception.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    for (const char* key : required) {
        // Further members are let through unchecked. A handler that reads an optional one must
        // test its type itself, as the e-mail login does with device_token.
        if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
    }
    return body;
}

// For the keys email and code the text ends: the string members "email", "code".
std::string requiredText(std::initializer_list<const char*> keys) {
    std::string text = "The request body must be a JSON object with the string members";
    bool first = true;
    for (const char* k : keys) {
        text += first ? " \"" : ", \"";
        text += k;
        text += "\"";
        first = false;
    }
    return text + ".";
}

std::shared_ptr<const std::string> renderImage(const ImageSpec& spec) {
    const std::string digest = sha256Hex(spec.name);
    // The name alone picks the colours, so an image looks the same after a restart. Four
    // hexadecimal digits are at most 65535: "0400" is 1024, and 1024 % 360 gives a hue of 304.
    const double hue = std::stoi(digest.substr(0, 4), nullptr, 16) % 360;
    Canvas canvas(spec.width, spec.height);
    canvas.fillVerticalGradient(colourFromHue(hue, 0.55, 0.95), colourFromHue(hue + 40, 0.8, 0.45));
    // The frame is a fortieth of the shorter side: 640x360 gives 360 / 40 = 9 pixels. Below 40
    // pixels the division gives 0, and the maximum keeps the frame one pixel wide.
    canvas.frame(std::max(1, std::min(spec.width, spec.height) / 40), colourFromHue(hue + 180, 0.7, 0.9));
    // "g01-shot3-640x360.png" -> "G01", "SHOT3", "640x360", "PNG"
    std::vector<std::string> parts;
    // Cuts the extension off first. A name without a dot gives npos and is kept whole.
    std::stringstream ss(spec.name.substr(0, spec.name.rfind('.')));
    for (std::string part; std::getline(ss, part, '-');) parts.push_back(part);
    std::vector<std::string> lines;
    if (!parts.empty()) {
        // The last part is taken as the size, the first one left as the heading, and whatever is
        // between them is joined with spaces. A name with a single part has just a size, and its
        // heading and middle stay empty.
        const std::string size = parts.back();
        parts.pop_back();
        std::string head = parts.empty() ? "" : parts.front();
        std::string middle;
        for (size_t i = 1; i < parts.size(); ++i) middle += (middle.empty() ? "" : " ") + parts[i];
        for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (auto& c : middle) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string ext = spec.extension;
        for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        lines = {head, middle, size, ext};
    }
    canvas.drawLabel(lines, {255, 255, 255}, colourFromHue(hue, 0.6, 0.25));
    return std::make_shared<const std::string>(encodeImage(canvas, spec.extension));
}

// Generated build files repeat one text line; the pattern holds the line
// (first, so its length can be found again) repeated past one chunk.
constexpr int64_t kFileChunk = 64 * 1024;

std::string filePattern(const std::string& name) {
    std::string line = "Orbalune demo file " + name;
    // A line break within the name would end the line early, and lineLength(), which looks for the
    // first one, would return too small a value.
    for (auto& c : line) c = c == '\n' ? ' ' : c;
    line += '\n';
    std::string pattern;
    // The extra line leaves room for a chunk that starts in the middle of a line. For "a.bin" the
    // line has 25 bytes, so the pattern has at least 65561; the latest start, 24, plus 65536 ends
    // at 65560, still inside.
    while (static_cast<int64_t>(pattern.size()) < kFileChunk + static_cast<int64_t>(line.size()))
        pattern += line;
    return pattern;
}

// Meant for what filePattern() returns. Bytes of an archive may hold no line break; the result
// would then be 0, and the remainder taken with it in the file handler would divide by zero.
int64_t lineLength(const std::string& pattern) { return static_cast<int64_t>(pattern.find('\n') + 1); }

}  // namespace

// The registered handlers capture this, so the service must stay at one address and outlive the
// requests it serves. Nothing is bound here: run() does that once the faults, limits and routes
// are in place.
DemoService::DemoService(const DemoOptions& options, const CertificatePaths& certificates,
                         const std::string& signingKey, const std::string& controlToken,
                         Catalogue catalogueIn)
    : options(options),
      certificates(certificates),
      controlToken(controlToken),
      jwt(signingKey),
      catalogue(std::move(catalogueIn)),
      accounts(jwt, Accounts::Settings{std::chrono::seconds(options.resendCooldownSeconds),
                                       std::chrono::seconds(600), options.tokenLifetimeSeconds,
                                       std::chrono::seconds(options.lockoutSeconds)}),
      guard(ConnectionGuard::Limits{std::chrono::seconds(options.requestTimeoutSeconds),
                                    std::chrono::seconds(kKeepAliveSeconds),
                                    static_cast<size_t>(options.connectionsPerPeer)}),
      channelLimits(ChannelLimits::Limits{static_cast<size_t>(options.channels),
                                          static_cast<size_t>(options.channelsPerPeer)}) {
    // The image route serves a name just when catalogue.image() knows it, so the avatars of the
    // seeded accounts are made known to the catalogue here.
    for (const auto& seed : Accounts::seeds()) catalogue.allowImage(seed.avatarImage);
    for (const auto& spec : options.faults) {
        FaultRule rule = Faults::parse(spec);
        faults.add(rule);
        logNotice("Fault active: %s", dumpJson(rule.toJson()).c_str());
    }
    server = std::make_unique<httplib::SSLServer>(certificates.serverCertificate.c_str(),
                                                  certificates.serverKey.c_str());
    RequestQueue::Sizes sizes;
    sizes.threads = static_cast<size_t>(options.threads);
    sizes.queued = static_cast<size_t>(options.queue);
    // The factory runs when listening starts, long after this constructor has returned, so it
    // holds its own copy of the sizes. The server takes ownership of the queue it returns.
    server->new_task_queue = [sizes] { return new RequestQueue(sizes); };
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    // A certificate or key that can't be loaded doesn't throw; it leaves the server invalid and
    // without a usable TLS context. run() reports that case.
    if (server->is_valid()) guard.install(static_cast<SSL_CTX*>(server->tls_context()));
    // The bodies accepted here are small JSON objects and forms. The server refuses a larger one
    // with 413 instead of holding it in memory.
    server->set_payload_max_length(64 * 1024);
    // Small answers must not wait for the peer's delayed ACK (Nagle's algorithm).
    server->set_tcp_nodelay(true);
    // Also bounds how long a shutdown waits for each idle client's TLS
    // close_notify; requests on loopback never pause that long.
    server->set_read_timeout(kReadTimeoutSeconds, 0);
    server->set_websocket_ping_interval(0);  // the channel thread does all the writing
    // The library's default, SO_REUSEPORT, lets a second service bind the same
    // port and silently take half of the connections; a port in use must fail.
    server->set_socket_options([](socket_t sock) {
        // SO_REUSEADDR lets a restarted service bind its port again while old connections are
        // still in TIME_WAIT.
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
    });
    installRoutes();
    installChannel();
    installPortal();
    installControl();
}

// Does nothing more if stop() was called before. A thread that is still in run() must have left it
// before the object is destroyed, since run() uses the members.
DemoService::~DemoService() { stop(); }

// Blocks while the service runs. False means that it couldn't be set up, bound or listened on.
// With port 0 the system picks a free port, and the log line is where the caller learns which.
bool DemoService::run() {
    if (!server->is_valid()) {
        logError("The TLS server could not be set up with %s", certificates.serverCertificate.c_str());
        return false;
    }
    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port(options.bind);
        if (port <= 0) {
            logError("Cannot bind %s", options.bind.c_str());
            return false;
        }
    } else if (!server->bind_to_port(options.bind, port)) {
        logError("Cannot bind %s:%d (is another service on that port?)", options.bind.c_str(), port);
        return false;
    }
    const bool v6 = options.bind.find(':') != std::string::npos;
    logNotice("Listening on https://%s%s%s:%d", v6 ? "[" : "", options.bind.c_str(), v6 ? "]" : "", port);
    // Honours a stop() that came while the port was being bound, when there was no listening
    // server to stop. That counts as a normal end, hence true.
    if (stopping) return true;
    return server->listen_after_bind();
}

void DemoService::stop() {
    {
        // The flag changes under the mutex that waitOrStop() holds while testing it. Otherwise a
        // waiter could read false, miss the notification that follows and sleep for its full time.
        // Because of the lock, this mustn't be called from a signal handler. The exchange lets a
        // second call return at once.
        std::lock_guard<std::mutex> lock(stopMutex);
        if (stopping.exchange(true)) return;
    }
    stopCondition.notify_all();
    if (server) server->stop();
}

bool DemoService::waitOrStop(int milliseconds) {
    std::unique_lock<std::mutex> lock(stopMutex);
    // True when the whole time has passed, false when the service is stopping, also if it was
    // stopping already. The predicate makes a spurious wake-up go back to waiting.
    return !stopCondition.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [this] { return stopping.load(); });
}

void DemoService::stallUntilGone(httplib::DataSink& sink) {
    constexpr int kStallPollMs = 20;
    constexpr int kStallLimitMs = 60000;
    // Ends when the client has gone, when the service stops, or after a minute, which is 3000
    // steps of 20 ms. Without that limit a client that stays connected would hold its thread for
    // good.
    for (int waited = 0; waited < kStallLimitMs && sink.is_writable() && waitOrStop(kStallPollMs);
         waited += kStallPollMs) {
    }
}

std::string DemoService::baseUrl(const Request& req) const {
    // Answers name the host the client used; anything odd falls back to localhost.
    const std::string host = req.get_header_value("Host");
    // The search for the port starts after a closing bracket, so the colons of an IPv6 address
    // aren't mistaken for it. "[::1]:8443" has the bracket at 4 and the colon at 5, giving "[::1]"
    // and "8443". A bare "::1" gives an empty name and falls back.
    const size_t close = host.rfind(']');
    const size_t colon = host.find(':', close == std::string::npos ? 0 : close);
    const std::string name = host.substr(0, colon),
                      port = colon == std::string::npos ? "" : host.substr(colon + 1);
    // A colon must be followed by one to five digits: "localhost:" is refused, "localhost" is
    // accepted.
    bool ok = !name.empty() && port.size() <= 5 &&
              port.find_first_not_of("0123456789") == std::string::npos &&
              (colon == std::string::npos || !port.empty());
    const bool bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']';
    // Skips the brackets themselves and allows colons just between them. The host is repeated in
    // answers, in the login URL and in cache keys, so no other characters may get through; a line
    // break, for one, would blur the parts of a key.
    for (size_t i = bracketed ? 1 : 0; ok && i < name.size() - (bracketed ? 1 : 0); ++i) {
        const char c = name[i];
        ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || (bracketed && c == ':');
    }
    if (ok) return "https://" + host;
    return "https://localhost:" + std::to_string(req.local_port);
}

std::string DemoService::newTicket(Ticket ticket) {
    // The caller gets the id itself, while the map is keyed by its hash, so the stored tickets
    // don't contain the ids that open them.
    const std::string id = randomHex(24);
    std::lock_guard<std::mutex> lock(ticketsMutex);
    const auto now = Clock::now();
    // takeTicket() leaves an expired ticket where it is, and an abandoned form never asks for its
    // own. Sweeping on each new ticket keeps them from piling up.
    for (auto it = tickets.begin(); it != tickets.end();)
        it = it->second.expires < now ? tickets.erase(it) : std::next(it);
    // Replaces whatever the caller put there, which is why callers leave that member empty and a
    // ticket can be passed in again to renew it.
    ticket.expires = now + kTicketLifetime;
    tickets[sha256Hex(id)] = ticket;
    return id;
}

std::optional<DemoService::Ticket> DemoService::takeTicket(const std::string& id, const std::string& kind) {
    std::lock_guard<std::mutex> lock(ticketsMutex);
    auto it = tickets.find(sha256Hex(id));
    // A ticket of another kind is refused and stays in the map, so one made for the finishing page
    // can't confirm a sign-in code, nor the other way round.
    if (it == tickets.end() || it->second.kind != kind || it->second.expires < Clock::now())
        return std::nullopt;
    Ticket t = it->second;
    // Looked up and erased under one lock, so a ticket works once even if the same form is posted
    // twice at the same moment.
    tickets.erase(it);
    return t;
}

// --- Logging and faults -------------------------------------------------------

bool DemoService::controlAllowed(const Request& req) const {
    // The three conditions hold together: the option is on, the peer is on this machine, and the
    // header carries the token. A local peer without the token isn't enough.
    return options.control && isLoopback(req.remote_addr) &&
           constantTimeEquals(req.get_header_value(kControlHeader), controlToken);
}

// Runs after the answer was written, and for a streamed one after its provider has finished. It
// also resets the per-thread state, on the quiet path too, as the thread's next request would
// inherit it.
void DemoService::logRequest(const Request& req, const Response& res) {
    // Streamed answers call answered() when their provider is released.
    if (!res.content_provider_) guard.answered(req.ssl);
    const double ms =
        requestStarted ? std::chrono::duration<double, std::milli>(Clock::now() - requestStart).count() : 0.0;
    requestStarted = false;
    if (logLevel() < LogLevel::Normal) {
        closedByFault = false;
        return;
    }
    if (closedByFault) {
        closedByFault = false;
        logInfo("%s %s - %.1f ms (connection closed by a fault)", req.method.c_str(),
                loggedTarget(req).c_str(), ms);
        return;
    }
    logInfo("%s %s %d %.1f ms", req.method.c_str(), loggedTarget(req).c_str(), res.status, ms);
}

// As cpp-httplib tells a WebSocket upgrade; its answers to a refused upgrade
// carry no Content-Length of their own.
static bool isUpgradeRequest(const Request& req) {
    // Connection holds a list, often "keep-alive, Upgrade", so it is lower-cased and searched,
    // while Upgrade must match as a whole.
    std::string connection = req.get_header_value("Connection");
    for (auto& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return equalsIgnoringCase(req.get_header_value("Upgrade"), "websocket") &&
           connection.find("upgrade") != std::string::npos &&
           !req.get_header_value("Sec-WebSocket-Key").empty() &&
           req.get_header_value("Sec-WebSocket-Version") == "13";
}

HandlerResponse DemoService::applyFaults(const Request& req, Response& res) {
    HandlerResponse handled = applyFaultRules(req, res);
    // Without a length the client couldn't tell where the refusal ends on a connection that stays
    // open. The header is added just when it is missing, because set_header() would add a second
    // one.
    if (handled == HandlerResponse::Handled && isUpgradeRequest(req) && !res.has_header("Content-Length")) {
        res.set_header("Content-Length", std::to_string(res.body.size()));
    }
    return handled;
}

// Handled sends res as it stands and skips the route; Unhandled goes on to the handler, perhaps
// with a pending cut. The order matters: per-thread state is cleared first, then come the overload
// check, the exit for control paths and the channel's limits, and faults come last.
HandlerResponse DemoService::applyFaultRules(const Request& req, Response& res) {
    requestStart = Clock::now();
    requestStarted = true;
    // The previous request on this thread may have left its cut behind: applyCut() leaves it in
    // place when the answer has no body.
    pendingCut.reset();
    closedByFault = false;
    if (logLevel() >= LogLevel::Verbose) {
        for (const auto& [key, value] : req.headers) {
            const bool secret = equalsIgnoringCase(key, kTokenHeader) ||
                                equalsIgnoringCase(key, kControlHeader) ||
                                equalsIgnoringCase(key, "Authorization") || equalsIgnoringCase(key, "Cookie");
            logDebug("  %s: %s", key.c_str(), secret ? "[REDACTED]" : value.c_str());
        }
    }
    // A request without a body has been read whole by now; one with a body
    // is read after this, and the handler marks it read.
    const bool hasBody =
        req.has_header("Transfer-Encoding") || req.get_header_value_u64("Content-Length") > 0;
    if (!hasBody) guard.requestRead(req.ssl);
    // Tested before the exit for /_demo/ paths, so a busy service turns control requests away as
    // well. Faults, in contrast, don't touch them.
    if (RequestQueue::overloaded()) {
        res.set_header("Retry-After", "1");
        sendError(res, 503, 5003, "The service is busy. Try again in a moment.");
        return HandlerResponse::Handled;
    }
    if (req.path.rfind("/_demo/", 0) == 0)
        return HandlerResponse::Unhandled;  // the control endpoint stays reachable

    if (req.path == kChannelPath) {
        // The channel speaks one subprotocol; refuse others before the upgrade.
        const std::string offered = req.get_header_value("Sec-WebSocket-Protocol");
        bool found = false;
        std::stringstream ss(offered);
        // The header is a comma-separated list: "chat, quorvex" gives "chat" and " quorvex", and
        // trimming makes the second one match. An entry of nothing but spaces becomes empty and
        // matches nothing. The comparison respects case.
        for (std::string p; std::getline(ss, p, ',');) {
            p.erase(0, p.find_first_not_of(' '));
            p.erase(p.find_last_not_of(' ') + 1);
            found = found || p == kSubprotocol;
        }
        // A plain GET of the path isn't an upgrade; it passes this check and the next one and goes
        // on to ordinary routing.
        if (!found && isUpgradeRequest(req)) {
            sendError(res, 400, 4000, "The channel needs the WebSocket subprotocol \"quorvex\".");
            return HandlerResponse::Handled;
        }
        if (isUpgradeRequest(req)) {
            // Refused before the upgrade, while the answer can still say why;
            // the channel takes its place for good once it runs.
            switch (channelLimits.check(req.remote_addr)) {
                case ChannelLimits::Refusal::Total:
                    res.set_header("Retry-After", "1");
                    sendError(res, 503, 5003, "Too many sign-in channels are open. Try again in a moment.");
                    return HandlerResponse::Handled;
                case ChannelLimits::Refusal::Peer:
                    res.set_header("Retry-After", "1");
                    sendError(res, 429, 4290, "Too many sign-in channels are open from your address.");
                    return HandlerResponse::Handled;
                case ChannelLimits::Refusal::None:
                    break;
            }
        }
    }

    // Asked for after the refusals above, so a refused upgrade doesn't reach the fault rules. The
    // false leaves out the rules for an open channel, which runChannel() asks for with true.
    std::optional<FaultRule> rule = faults.take(req.path, false);
    if (!rule) return HandlerResponse::Unhandled;
    logInfo("Fault on %s: %s", req.path.c_str(), dumpJson(rule->toJson()).c_str());
    if (rule->delayMs > 0) {
        guard.requestRead(req.ssl);  // the wait is the service's own
        // The delay can be interrupted, so a long one doesn't hold up a shutdown. Every kind of
        // fault may have a delay; it passes before the fault itself takes effect.
        if (!waitOrStop(rule->delayMs)) {
            sendError(res, 503, 5003, "The service is shutting down.");
            return HandlerResponse::Handled;
        }
        // The body still has to arrive after the delay, so the guard is told to expect it again.
        // The pre-request handler marks it as read later.
        if (hasBody) guard.expect(req.ssl);
    }
    switch (rule->kind) {
        case FaultRule::Kind::Delay:
            return HandlerResponse::Unhandled;
        case FaultRule::Kind::Status: {
            res.status = rule->status;
            // Without a text of its own, an error status gets the usual error envelope, so the
            // client sees what a real failure looks like. A status below 400 gets an empty body
            // instead.
            if (rule->body.empty()) {
                auto [code, message] = defaultError(rule->status);
                if (rule->status < 400) {
                    res.set_content("", "text/plain");
                } else {
                    sendError(res, rule->status, code, message);
                }
            } else {
                // The first character picks the content type: {"a":1} goes out as JSON, a word
                // such as oops as plain text. Text with a leading space counts as plain.
                const char first = rule->body[0];
                res.set_content(rule->body, first == '{' || first == '[' ? "application/json; charset=utf-8"
                                                                         : "text/plain");
            }
            return HandlerResponse::Handled;
        }
        case FaultRule::Kind::BadJson:
            // The status and headers look like success, but the body ends inside a string. This
            // exercises the client's parser rather than its handling of HTTP errors.
            res.status = 200;
            res.set_content("{\"success\": true, \"data\": {\"games\": [{\"id\": \"half",
                            "application/json; charset=utf-8");
            return HandlerResponse::Handled;
        case FaultRule::Kind::Close: {
            const int fd = socketOf(req);
            // Shuts the socket down but doesn't close it: the server owns the descriptor and
            // closes it later. Closing it here could hit an unrelated connection that had been
            // given the same number. The status set below can no longer reach the client.
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            closedByFault = true;
            res.status = 500;
            return HandlerResponse::Handled;
        }
        case FaultRule::Kind::Truncate:
        case FaultRule::Kind::Short:
        case FaultRule::Kind::Stall:
            // These kinds need the finished answer, so the handler runs as usual and the cut is
            // made afterwards.
            pendingCut = rule;
            return HandlerResponse::Unhandled;
        // Has no effect on an ordinary request; runChannel() carries it out on an open channel.
        case FaultRule::Kind::DropChannel:
            break;
    }
    return HandlerResponse::Unhandled;
}

void DemoService::applyCut(const Request& req, Response& res) {
    // Streamed answers have no body here and are left alone; the file handler makes its own cuts.
    if (!pendingCut || res.body.empty()) return;
    FaultRule rule = *pendingCut;
    pendingCut.reset();
    const size_t size = res.body.size();
    // Zero bytes stands for half: a body of 1000 keeps 500. A rule of 4000 is capped at 1000, and
    // then nothing is cut and a stall doesn't happen either.
    const size_t keep = std::min(size, rule.bytes ? rule.bytes : size / 2);
    if (rule.kind == FaultRule::Kind::Short) {
        res.body.resize(keep);
        // Headers can occur more than once, so an earlier length has to be removed first, or the
        // answer would carry two.
        res.headers.erase("Content-Length");
        res.set_header("Content-Length", std::to_string(keep));
        return;
    }
    // Truncate: announce the whole length, send part of it, then cut the
    // connection; a stall first waits for the client to go.
    auto body = std::make_shared<std::string>(std::move(res.body));
    // A moved-from string may still hold something. It is emptied so that the provider alone
    // supplies the answer.
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    const bool stall = rule.kind == FaultRule::Kind::Stall;
    res.set_content_provider(
        size, type,
        [this, body, keep, stall](size_t offset, size_t length, httplib::DataSink& sink) {
            // For 1000 bytes with 500 kept, the first call asks for 0 to 1000, writes 500 and
            // returns false. The server then gives up the connection, and the client has received
            // less than the announced length.
            if (offset < keep) sink.write(body->data() + offset, std::min(length, keep - offset));
            if (offset + length <= keep) return true;
            if (stall) stallUntilGone(sink);
            return false;
        },
        [this, ssl = req.ssl](bool) { guard.answered(ssl); });
}

// --- REST API, images and files -------------------------------------------------

void DemoService::sendCatalogue(const Request& req, Response& res, const std::string& key,
                                const std::function<std::optional<json>()>& build, const char* notFound) {
    // The key must name everything the answer depends on, the base URL included, since the
    // builders get it. On a hit nothing is built. An item that isn't found is answered with 404
    // and not kept, so it is looked up again next time.
    auto answer = answers.find(key);
    if (!answer) {
        auto data = build();
        if (!data) return sendError(res, 404, 4002, notFound);
        answer = answers.keep(key, dumpJson(Outcome::ok(std::move(*data)).envelope()));
    }
    // Set before the comparison, so that the 200 and the 304 both carry the tag and the caching
    // rule.
    res.set_header("ETag", answer->etag);
    // Clients revalidate rather than reuse an answer unasked.
    res.set_header("Cache-Control", "no-cache");
    if (req.has_header("If-None-Match") &&
        ifNoneMatchNames(req.get_header_value("If-None-Match"), answer->etag)) {
        res.status = 304;
        // The length of what the tag stands for; a 304 sends no body.
        res.set_header("Content-Length", std::to_string(answer->body.size()));
        return;
    }
    res.status = 200;
    res.set_content(answer->body, "application/json; charset=utf-8");
}

void DemoService::installRoutes() {
    auto& s = *server;
    s.set_pre_routing_handler([this](const Request& req, Response& res) { return applyFaults(req, res); });
    s.set_post_routing_handler([this](const Request& req, Response& res) { applyCut(req, res); });
    s.set_logger([this](const Request& req, const Response& res) { logRequest(req, res); });
    s.set_pre_request_handler([this](const Request& req, Response&) {
        // Called once the body has been read and before the handler, so the time the handler takes
        // isn't counted as slow sending by the client.
        guard.requestRead(req.ssl);
        return HandlerResponse::Unhandled;
    });
    s.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        // Rethrowing is the way to get at the exception's text. That text goes to the log, while
        // the client gets a fixed message without internal details.
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        logError("%s %s failed: %s", req.method.c_str(), req.path.c_str(), what.c_str());
        sendError(res, 500, 5001, "Internal server error");
    });
    s.set_error_handler([](const Request& req, Response& res) {
        // An answer that already has content keeps it, for example a fault's body or a handler's
        // own error. Handlers that set just a status, such as the image and file routes with 404,
        // get their body here.
        if (!res.body.empty() || res.content_length_ > 0) return HandlerResponse::Unhandled;
        auto [code, message] = defaultError(res.status);
        // API and control paths get the JSON envelope, other paths a page for a browser. The page
        // doesn't repeat the path, while the JSON text for a 404 names the method and the path.
        if (req.path.rfind("/api/", 0) == 0 || req.path.rfind("/_demo/", 0) == 0) {
            if (res.status == 404) message = "No such endpoint: " + req.method + " " + req.path;
            res.set_content(dumpJson(Outcome::fail(res.status, code, message).envelope()),
                            "application/json; charset=utf-8");
        } else {
            res.set_content(page(message, "<p>" + htmlEscape(message) + ".</p>"), "text/html; charset=utf-8");
        }
        return HandlerResponse::Handled;
    });

    s.Get("/", [](const Request&, Response& res) {
        sendPage(
            res, 200, "Orbalune demo service",
            "<p>A local stand-in for the Orbalune catalogue and account service.</p>"
            "<ul><li><a href=\"/api/v1/public/games\">/api/v1/public/games</a></li>"
            "<li><a href=\"/account/finish\">/account/finish</a> (the portal's finishing page)</li></ul>");
    });

    s.Get("/api/v1/public/games", [this](const Request& req, Response& res) {
        // A missing parameter takes the fallback; one that is present but empty is an error.
        // std::stoi stops at the first character it can't use, so "20abc" gives 20 with 2 of 5
        // characters used and is refused. A number too large for int throws and is refused as
        // well.
        auto number = [&](const char* key, int fallback, int low, int high, int& out) {
            if (!req.has_param(key)) {
                out = fallback;
                return true;
            }
            const std::string text = req.get_param_value(key);
            size_t used = 0;
            try {
                out = std::stoi(text, &used);
            } catch (const std::exception&) {
                return false;
            }
            return used == text.size() && out >= low && out <= high;
        };
        int page = 1, pageSize = 20;
        if (!number("page", 1, 1, 1000000, page))
            return sendError(res, 400, 4000, "\"page\" must be a whole number from 1.");
        if (!number("page_size", 20, 1, kMaxPageSize, pageSize)) {
            return sendError(res, 400, 4000, "\"page_size\" must be a whole number from 1 to 100.");
        }
        const std::string type = req.get_param_value("type");
        // A missing or empty type is accepted and passed on as empty text.
        if (!type.empty() && type != "game" && type != "asset") {
            return sendError(res, 400, 4000, "\"type\" must be \"game\" or \"asset\".");
        }
        const std::string search = req.get_param_value("search");
        // The line breaks separate the parts. The search text comes last because it alone can
        // contain a line break itself; the parts before it are checked numbers, a checked word and
        // a checked host.
        const std::string key = baseUrl(req) + "\n/games\n" + std::to_string(page) + "\n" +
                                std::to_string(pageSize) + "\n" + type + "\n" + search;
        sendCatalogue(
            req, res, key,
            [&]() -> std::optional<json> {
                return catalogue.gamesPage(baseUrl(req), search, type, page, pageSize);
            },
            "");
    });

    // Paths name the answer: the same text matches the same captures.
    s.Get(R"(/api/v1/public/user/([^/]+)/games/([^/]+))", [this](const Request& req, Response& res) {
        sendCatalogue(
            req, res, baseUrl(req) + "\n" + req.path,
            [&] { return catalogue.overview(baseUrl(req), req.matches[1], req.matches[2]); },
            "No such game.");
    });
    s.Get(R"(/api/v1/public/user/([^/]+)/games/([^/]+)/changelog)",
          [this](const Request& req, Response& res) {
              sendCatalogue(
                  req, res, baseUrl(req) + "\n" + req.path,
                  [&] { return catalogue.changelog(baseUrl(req), req.matches[1], req.matches[2]); },
                  "No such game.");
          });
    s.Get(R"(/api/v1/public/user/([^/]+)/games/([^/]+)/changelog/([^/]+))",
          [this](const Request& req, Response& res) {
              sendCatalogue(
                  req, res, baseUrl(req) + "\n" + req.path,
                  [&] {
                      return catalogue.changelogDetail(baseUrl(req), req.matches[1], req.matches[2],
                                                       req.matches[3]);
                  },
                  "No such changelog entry.");
          });
    // A pattern has to match the whole path and a captured part can't contain a slash, so this one
    // doesn't take the longer game paths.
    s.Get(R"(/api/v1/public/user/([^/]+))", [this](const Request& req, Response& res) {
        sendCatalogue(
            req, res, baseUrl(req) + "\n" + req.path,
            [&] { return catalogue.publicUser(baseUrl(req), req.matches[1]); }, "No such user.");
    });

    // Sign-in.
    s.Post("/api/v1/public/login/email", [this](const Request& req, Response& res) {
        auto body = jsonBody(req, {"email", "password"});
        // device_token may be missing, but when present it must be a string. The value() call
        // below would otherwise throw on the wrong type, and the client would get a 500 for its
        // own mistake.
        if (!body || (body->contains("device_token") && !(*body)["device_token"].is_string())) {
            return sendError(res, 400, 4000, requiredText({"email", "password"}));
        }
        sendEnvelope(res, accounts.loginEmail(baseUrl(req), (*body)["email"], (*body)["password"],
                                              body->value("device_token", ""), req.remote_addr));
    });
    s.Post("/api/v1/public/login/code", [this](const Request& req, Response& res) {
        auto body = jsonBody(req, {"email", "code"});
        if (!body) return sendError(res, 400, 4000, requiredText({"email", "code"}));
        sendEnvelope(res, accounts.verifyEmailCode(baseUrl(req), (*body)["email"], (*body)["code"]));
    });
    s.Post("/api/v1/public/login/resend", [this](const Request& req, Response& res) {
        auto body = jsonBody(req, {"email"});
        if (!body) return sendError(res, 400, 4000, requiredText({"email"}));
        sendEnvelope(res, accounts.resendEmailCode((*body)["email"]));
    });
    s.Post("/api/v1/public/login/totp/email", [this](const Request& req, Response& res) {
        auto body = jsonBody(req, {"enrollment_token"});
        if (!body) return sendError(res, 400, 4000, requiredText({"enrollment_token"}));
        sendEnvelope(res, accounts.emailCodeForEnrollment((*body)["enrollment_token"]));
    });
    s.Post("/api/v1/public/oauth/totp", [this](const Request& req, Response& res) {
        auto body = jsonBody(req, {"enrollment_token", "code"});
        if (!body) return sendError(res, 400, 4000, requiredText({"enrollment_token", "code"}));
        sendEnvelope(res, accounts.verifyTotp(baseUrl(req), (*body)["enrollment_token"], (*body)["code"]));
    });

    // Private endpoints: the token in the QUORVEX_GAMES header.
    auto authorise = [this](const Request& req, Response& res, std::string& uid) {
        // Writes the refusal itself, so a caller that gets false has nothing to do but return. The
        // uid is set just for a valid token.
        const std::string token = req.get_header_value(kTokenHeader);
        if (token.empty()) {
            sendError(res, 401, 4001, "Sign in first: the QUORVEX_GAMES header with a token is missing.");
            return false;
        }
        json claims;
        // An expired session gets its own text, as signing in again is normal there. A bad
        // signature, a wrong issuer and a token that isn't valid yet share one answer, which
        // doesn't reveal which check failed.
        switch (jwt.verify(token, claims)) {
            case Jwt::Check::Valid:
                uid = claims["sub"].get<std::string>();
                return true;
            case Jwt::Check::Expired:
                sendError(res, 401, 4001, "Your session has expired. Sign in again.");
                return false;
            case Jwt::Check::BadSignature:
            case Jwt::Check::WrongIssuer:
            case Jwt::Check::NotYetValid:
                sendError(res, 401, 4001, "The token is not valid. Sign in again.");
                return false;
            case Jwt::Check::Malformed:
                break;
        }
        sendError(res, 401, 4001, "The token is malformed. Sign in again.");
        return false;
    };
    // The helper is captured by value: it is a local variable of installRoutes(), which has long
    // returned when a request arrives.
    s.Get("/api/v1/private/settings", [this, authorise](const Request& req, Response& res) {
        std::string uid;
        if (!authorise(req, res, uid)) return;
        sendEnvelope(res, accounts.settingsFor(baseUrl(req), uid));
    });
    s.Post("/api/v1/private/account/timezone", [this, authorise](const Request& req, Response& res) {
        std::string uid;
        if (!authorise(req, res, uid)) return;
        auto body = jsonBody(req, {"timezone"});
        if (!body) return sendError(res, 400, 4000, requiredText({"timezone"}));
        sendEnvelope(res, accounts.setTimezone(uid, (*body)["timezone"]));
    });
    // Checks the token before it says that the path is unknown, so without one an unknown private
    // path answers 401 just as a known one does.
    auto privateFallback = [authorise](const Request& req, Response& res) {
        std::string uid;
        if (!authorise(req, res, uid)) return;
        sendError(res, 404, 4002, "No such endpoint: " + req.method + " " + req.path);
    };
    // Routes are tried in the order they were added. These two must stay after the other private
    // routes, or they would answer in their place.
    s.Get(R"(/api/v1/private/.*)", privateFallback);
    s.Post(R"(/api/v1/private/.*)", privateFallback);

    // Generated images and build files.
    s.Get(R"(/images/([^/]+))", [this](const Request& req, Response& res) {
        auto spec = catalogue.image(req.matches[1]);
        if (!spec) {
            res.status = 404;
            return;
        }
        auto bytes = imageBytes(*spec);
        // The name determines the picture, so a client may keep it for a day without asking again.
        res.set_header("Cache-Control", "public, max-age=86400");
        res.set_content(*bytes, imageContentType(spec->extension));
    });
    // Build files: ranges (one or several), an ETag and If-Range, so a
    // download can be paused and resumed; a cut or a stall counts its bytes
    // from the start of the range asked for.
    s.Get(R"(/files/([^/]+)/([^/]+)/([^/]+))", [this](const Request& req, Response& res) {
        const std::string name = req.matches[3];
        auto size = catalogue.fileSize(req.matches[1], req.matches[2], name);
        if (!size) {
            res.status = 404;
            return;
        }
        const int64_t total = *size;
        // The tag covers the path and the size and must be in quotes, as the header's syntax
        // demands. It is the same after a restart, so a paused download can go on.
        const std::string etag = "\"" +
                                 sha256Hex(std::string(req.matches[1]) + "/" + std::string(req.matches[2]) +
                                           "/" + name + "/" + std::to_string(total))
                                     .substr(0, 24) +
                                 "\"";
        res.set_header("ETag", etag);
        res.set_header("Accept-Ranges", "bytes");
        // The server applies req.ranges to the answer after this handler; the
        // request object is the server's own, not a constant, so it may be
        // changed here. A range meant for another version of the file (an
        // If-Range that is not this ETag) gets the whole file.
        auto& ranges = const_cast<Request&>(req).ranges;
        // An If-Range that holds a date doesn't equal the tag either, so it too leads to the whole
        // file.
        if (!ranges.empty() && req.has_header("If-Range") && req.get_header_value("If-Range") != etag)
            ranges.clear();
        // Byte positions start at 0, so a range that begins at the file's size already lies past
        // its end. The answer names the real size, from which a client can tell that its copy is
        // complete.
        if (ranges.size() == 1 && ranges[0].first >= total) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(total));
            return;
        }
        // The server marks a missing number as -1. For a file of 10000 bytes "bytes=2000-" starts
        // at 2000, and "bytes=-500" arrives as -1 and 500 and starts at 9500. A suffix longer than
        // the file starts at 0, as do no range and several ranges.
        const int64_t rangeStart = ranges.size() != 1     ? 0
                                   : ranges[0].first >= 0 ? static_cast<int64_t>(ranges[0].first)
                                   : ranges[0].second >= 0
                                       ? std::max<int64_t>(0, total - static_cast<int64_t>(ranges[0].second))
                                       : 0;
        // The first is the size given to the server, the second the position in the file where
        // sending ends. Without a fault both are the file's size.
        int64_t announced = total, cutAt = total;
        bool stall = false;
        if (pendingCut) {  // the generic cut needs the body in memory; files stream
            const int64_t keep = pendingCut->bytes ? static_cast<int64_t>(pendingCut->bytes) : total / 2;
            if (pendingCut->kind != FaultRule::Kind::Short) {
                // For 10000 bytes, no size in the rule and a range from 2000, 5000 bytes are kept
                // and the cut falls at 7000. Counting from the range's start lets a resumed
                // download make progress before it is cut again.
                cutAt = std::min(total, rangeStart + keep);
                stall = pendingCut->kind == FaultRule::Kind::Stall;
            } else {  // a complete answer of a shorter file
                // The ranges were meant for the full size. Without them the answer is a plain 200
                // whose length matches what is sent, so just a check of size or content can notice
                // the loss.
                ranges.clear();
                announced = cutAt = std::min(total, keep);
                res.set_header("X-Demo-Fault", "short");
            }
            // Taken here, so that nothing is left for applyCut(), which runs after this handler.
            pendingCut.reset();
        }
        // A playable build is its archive's bytes; other files repeat a line.
        auto archive = catalogue.archive(req.matches[1], req.matches[2], name);
        // The provider below holds this pointer, so the bytes stay alive until the last chunk is
        // sent, long after the handler has returned.
        auto pattern = archive ? archive : std::make_shared<const std::string>(filePattern(name));
        std::string safeName;
        // A quote, a backslash or a control character would end or break the quoted header value.
        // They become underscores, so a"b.zip is offered as a_b.zip.
        for (char c : name)
            safeName += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
        res.set_header("Content-Disposition", "attachment; filename=\"" + safeName + "\"");
        res.set_content_provider(
            static_cast<size_t>(announced), "application/octet-stream",
            [this, pattern, cutAt, stall, real = archive != nullptr](size_t offset, size_t length,
                                                                     httplib::DataSink& sink) {
                // The server calls this with positions in the whole file, also for a range.
                // Returning false ends the connection, which keeps a long download from holding up
                // a shutdown.
                if (stopping) return false;
                const int64_t end = std::min<int64_t>(static_cast<int64_t>(offset + length), cutAt);
                // With several ranges one of them can start past the cut; end then lies before
                // offset, and the test avoids a huge unsigned length.
                if (real && end > static_cast<int64_t>(offset)) {
                    if (!sink.write(pattern->data() + offset, static_cast<size_t>(end) - offset))
                        return false;
                }
                // For an archive pos starts at end, so the loop doesn't run and lineLength() isn't
                // called on archive bytes.
                for (int64_t pos = real ? end : static_cast<int64_t>(offset); pos < end;) {
                    // The pattern repeats every lineLength bytes and holds a whole chunk after any phase.
                    const size_t phase = static_cast<size_t>(pos % lineLength(*pattern));
                    const size_t n = static_cast<size_t>(std::min<int64_t>(end - pos, kFileChunk));
                    if (!sink.write(pattern->data() + phase, n)) return false;
                    pos += static_cast<int64_t>(n);
                }
                // Reached the end of what was asked for without meeting the cut. Otherwise the
                // client is left waiting, if the rule says so, and then cut off.
                if (static_cast<int64_t>(offset + length) <= cutAt) return true;
                if (stall) stallUntilGone(sink);
                return false;
            },
            [this, ssl = req.ssl](bool) { guard.answered(ssl); });
    });
    s.Get(R"(/demo/([a-z0-9-]+)/([0-9]+))", [](const Request& req, Response& res) {
        sendPage(res, 200, "Demo " + std::string(req.matches[1]) + " #" + std::string(req.matches[2]),
                 "<p>This is where the playable demo of this build would start.</p>");
    });
}

std::shared_ptr<const std::string> DemoService::imageBytes(const ImageSpec& spec) {
    {
        std::lock_guard<std::mutex> lock(imagesMutex);
        auto it = images.find(spec.name);
        if (it != images.end()) return it->second;
    }
    // Drawn outside the lock; two threads may draw the same image once each.
    auto bytes = renderImage(spec);
    std::lock_guard<std::mutex> lock(imagesMutex);
    // emplace() keeps an entry that another thread stored first, so both callers return the same
    // bytes and the second drawing is dropped.
    return images.emplace(spec.name, bytes).first->second;
}

// --- The channel ----------------------------------------------------------------

void DemoService::installChannel() {
    server->WebSocket(
        kChannelPath, [this](const Request& req, httplib::ws::WebSocket& ws) { runChannel(req, ws); },
        [](const std::vector<std::string>& offered) {
            // The chosen name is sent back in the upgrade's answer. An empty result means that
            // none was chosen.
            for (const auto& p : offered) {
                if (p == kSubprotocol) return std::string(kSubprotocol);
            }
            return std::string();
        });
}

// Called from request threads. It queues the text and leaves the socket alone, so the channel
// thread remains the one writer. True means queued, not delivered; false means that the channel is
// gone.
bool DemoService::postToChannel(const std::string& connId, const json& message) {
    std::shared_ptr<ChannelSession> session;
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        auto it = channels.find(connId);
        if (it == channels.end()) return false;
        // The copied pointer keeps the session alive if its channel ends right now. The map's lock
        // is released before the outbox's is taken, so the two are never held together here.
        session = it->second;
    }
    std::lock_guard<std::mutex> lock(session->outboxMutex);
    session->outbox.push_back(dumpJson(message));
    return true;
}

void DemoService::runChannel(const Request& req, httplib::ws::WebSocket& ws) {
    // Another channel may have taken the last place since the check before
    // the upgrade.
    if (channelLimits.open(req.remote_addr) != ChannelLimits::Refusal::None) {
        // The upgrade has already been answered with 101, so the refusal can't be an HTTP status
        // any more and is sent as a WebSocket close.
        logInfo("GET %s 101 channel refused: too many open", kChannelPath);
        ws.close(httplib::ws::CloseStatus::PolicyViolation, "Too many sign-in channels are open");
        return;
    }
    struct Place {
        ChannelLimits& limits;
        const std::string& peer;
        // Gives the place back on every way out of the function, an exception included. Without
        // this, lost places would add up until new channels are refused. The peer is a reference
        // into the request, which outlives this object.
        ~Place() { limits.close(peer); }
    } place{channelLimits, req.remote_addr};
    // The channel may stay open for many minutes: its thread is no longer
    // one of the request threads.
    RequestQueue::leavePool();
    const auto opened = Clock::now();
    auto session = std::make_shared<ChannelSession>();
    session->connId = randomHex(16);
    // The log gets six characters, enough to tell channels apart. The whole id opens the channel's
    // login page.
    const std::string shortId = session->connId.substr(0, 6);
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        // Must come before the id is sent: a browser could otherwise open the login page while the
        // channel is still unknown, and be told that the link has expired.
        channels[session->connId] = session;
    }
    logInfo("GET %s 101 channel %s opened", kChannelPath, shortId.c_str());
    std::optional<FaultRule> drop = faults.take(kChannelPath, true);
    const int fd = socketOf(req);
    SSL* ssl = static_cast<SSL*>(const_cast<void*>(req.ssl));
    size_t sent = 0;
    bool dropped = false;
    auto dropNow = [&]() {
        // No close frame is sent first, so the client sees a broken connection rather than an
        // orderly end.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        dropped = true;
    };
    auto send = [&](const std::string& text) {
        // The rule's bytes value counts messages here. With 1 the connection id goes out and the
        // login URL triggers the drop; with 0 nothing is sent at all.
        if (drop && sent >= drop->bytes) return dropNow();
        if (!ws.send(text)) return;
        ++sent;
        // Messages that contain a token are logged without their content. The text in quotes is
        // found in the jwt message both as its action and as a key.
        logDebug("channel %s sent %s", shortId.c_str(),
                 text.find("\"jwt\"") != std::string::npos ? "a jwt message" : text.c_str());
    };

    send(dumpJson({{"action", "conn_id"}, {"conn_id", session->connId}}));
    if (!dropped) {
        send(dumpJson({{"action", "login_url"},
                       {"login_url", baseUrl(req) + "/portal/login?conn=" + session->connId}}));
    }
    const auto idleLimit = std::chrono::seconds(options.channelIdleSeconds);
    auto lastFrame = Clock::now();
    bool idle = false;
    // Each round sends what is queued, carries out drops, waits briefly for input and reads at
    // most one message. Sending and reading on the same thread means that the socket needs no
    // lock.
    while (!dropped && !stopping && ws.is_open()) {
        std::deque<std::string> pending;
        {
            std::lock_guard<std::mutex> lock(session->outboxMutex);
            // The queue is emptied by a swap so that the lock is held just for a moment. Sending
            // can block on a slow client, and a portal request would then wait for the same lock.
            pending.swap(session->outbox);
        }
        for (const auto& text : pending) {
            if (!dropped) send(text);
        }
        // Drops as soon as the count is reached instead of waiting for a further message, which
        // might never come.
        if (drop && sent >= drop->bytes && !dropped) dropNow();
        if (session->dropRequested && !dropped) dropNow();
        if (dropped) break;

        // OpenSSL may already have read and decrypted more bytes than the last read used. poll()
        // sees just the socket and wouldn't report them, so a waiting frame would go unnoticed
        // until more data came.
        bool readable = ssl && SSL_pending(ssl) > 0;
        if (!readable && fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, kChannelPollMs);
            // A wait interrupted by a signal isn't an error: it counts as nothing to read, and the
            // next round tries again.
            if (r < 0 && errno != EINTR) break;
            readable = r > 0;
        }
        if (!readable) {
            // Measured from the last frame received. Messages sent by the service don't extend it,
            // so a client that stays silent is closed even if it was sent something.
            if (Clock::now() - lastFrame >= idleLimit) {
                idle = true;
                logInfo("channel %s idle for %d s; closing it", shortId.c_str(), options.channelIdleSeconds);
                ws.close(httplib::ws::CloseStatus::Normal, "No message for too long");
                break;
            }
            continue;
        }
        lastFrame = Clock::now();  // any frame counts, pings included
        std::string text;
        const auto result = ws.read(text);
        // A failed read ends the loop, while a binary message is skipped and leaves the channel
        // open. A text that can't be understood gets an error reply and leaves it open too.
        if (result == httplib::ws::ReadResult::Fail) break;
        if (result != httplib::ws::ReadResult::Text) continue;
        json message = json::parse(text, nullptr, false);
        if (!message.is_object() || !message.contains("action") || !message["action"].is_string()) {
            send(dumpJson(
                {{"action", "error"}, {"message", "Messages are JSON objects with a string \"action\"."}}));
            continue;
        }
        const std::string action = message["action"];
        logDebug("channel %s received %s", shortId.c_str(), action.c_str());
        if (action == "ping") {
            send(dumpJson({{"action", "pong"}}));
        } else {
            send(dumpJson({{"action", "error"}, {"message", "Unknown action: " + action}}));
        }
    }
    // The other ways out of the loop have already closed or lost the connection, so this close is
    // just for a shutdown.
    if (stopping && !dropped && ws.is_open())
        ws.close(httplib::ws::CloseStatus::GoingAway, "The service is shutting down");
    {
        std::lock_guard<std::mutex> lock(channelsMutex);
        // From here on postToChannel() returns false for this id, and a portal page still open for
        // it says that the link has expired.
        channels.erase(session->connId);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    logInfo("channel %s %s after %.1f s, %zu messages sent", shortId.c_str(),
            dropped ? "dropped"
            : idle  ? "closed for idleness"
                    : "closed",
            seconds, sent);
}

std::string DemoService::completeChannelSignIn(const Request& req, const std::string& connId,
                                               const std::string& uid) {
    json success = accounts.loginSuccessMessage(baseUrl(req), uid);
    // The channel may have closed while the user was typing. The empty result tells the caller to
    // show the expired page, and no token is issued.
    if (!postToChannel(connId, success)) return "";
    // Queued after the success message, and the outbox keeps its order, so the client learns who
    // signed in before it gets the token.
    postToChannel(connId, {{"action", "jwt"}, {"jwt", accounts.issueToken(uid)}});
    logInfo("Channel sign-in of %s completed", accounts.emailOf(uid).c_str());
    // The name is looked for in the profile if there is one, else at the top level. An empty name
    // is replaced by the e-mail address, since an empty result would mean a lost channel to the
    // caller.
    const json& names = success.contains("profile") ? success["profile"] : success;
    std::string name = names.value("display_name", "");
    return name.empty() ? accounts.emailOf(uid) : name;
}

// --- The web portal ---------------------------------------------------------------

void DemoService::installPortal() {
    auto& s = *server;
    auto loginForm = [](const std::string& connId, const std::string& error) {
        // The connection id comes from the query and must be escaped before it goes into the
        // hidden field. That field brings it back with the posted form.
        return errorNote(error) +
               "<p>Sign in to connect the Orbalune app.</p><form method=\"post\" action=\"/portal/login\">"
               "<input type=\"hidden\" name=\"conn\" value=\"" +
               htmlEscape(connId) + "\">" + emailField() + passwordField() +
               "<button type=\"submit\">Sign in</button></form>";
    };
    auto codeForm = [](const std::string& ticket, const std::string& factor, const std::string& error) {
        // Any factor other than "totp" is treated as an e-mailed code. The authenticator's field
        // doesn't ask for a numeric keyboard, because recovery codes may contain letters.
        const bool totp = factor == "totp";
        const std::string prompt = totp ? "Enter the code from your authenticator app, or a recovery code."
                                        : "We e-mailed you a code. Enter it here.";
        return errorNote(error) + "<p>" + prompt +
               "</p><form method=\"post\" action=\"/portal/login/code\"><input type=\"hidden\" "
               "name=\"ticket\" value=\"" +
               htmlEscape(ticket) + "\">" + codeField(!totp) +
               "<button type=\"submit\">Confirm</button></form>";
    };
    auto connExists = [this](const std::string& connId) {
        // True just for this moment, as the channel can close right after. Handlers use it to
        // answer a dead link early and still check the result of completeChannelSignIn().
        std::lock_guard<std::mutex> lock(channelsMutex);
        return !connId.empty() && channels.count(connId) > 0;
    };
    auto signedInPage = [](Response& res, const std::string& name) {
        sendPage(res, 200, "You are signed in",
                 "<p>Signed in as " + htmlEscape(name) +
                     ". You can close this window and return to Orbalune.</p>");
    };
    auto expiredPage = [](Response& res) {
        sendPage(res, 410, "This sign-in link has expired",
                 "<p>The app is no longer waiting for this sign-in. Start it again from Orbalune.</p>");
    };
    auto gatePage = [](Response& res, const std::string& gate) {
        sendPage(res, 403, "One more step",
                 "<p>" + htmlEscape(gateExplanation(gate)) +
                     "</p><p><a href=\"/account/finish\">Finish it on the account page</a>, then sign in "
                     "again.</p>");
    };
    // A wrong password's page, or the cooling period's.
    auto passwordRefused = [](Response& res, const Accounts::PasswordCheck& check, const std::string& title,
                              const std::function<std::string(const std::string&)>& form) {
        // During the cooling period the page names the wait and also sends it as Retry-After.
        // Otherwise the text leaves open whether the address or the password was wrong.
        if (check.retryAfterSeconds > 0) {
            res.set_header("Retry-After", std::to_string(check.retryAfterSeconds));
            return sendPage(res, 429, title,
                            form("Too many failed sign-ins. Try again in " +
                                 std::to_string(check.retryAfterSeconds) + " seconds."));
        }
        sendPage(res, 401, title, form("The e-mail address or password is not correct."));
    };

    // The browser sign-in page of the channel.
    s.Get("/portal/login", [=, this](const Request& req, Response& res) {
        const std::string connId = req.get_param_value("conn");
        if (!connExists(connId)) return expiredPage(res);
        if (req.has_param("account")) {
            // Automation: sign the channel in as an account, no form.
            if (!controlAllowed(req)) {
                return sendPage(res, 403, "Not available",
                                "<p>Automatic sign-in needs --control and the control token.</p>");
            }
            // Automatic sign-in checks no password and asks for no second factor, but a gate still
            // stops it as it would a person.
            auto uid = accounts.uidForEmail(req.get_param_value("account"));
            if (!uid)
                return sendPage(res, 404, "No such account", "<p>No account has that e-mail address.</p>");
            const std::string gate = accounts.gateOf(*uid);
            if (!gate.empty()) return gatePage(res, gate);
            const std::string name = completeChannelSignIn(req, connId, *uid);
            if (name.empty()) return expiredPage(res);
            return signedInPage(res, name);
        }
        sendPage(res, 200, "Sign in to Orbalune", loginForm(connId, ""));
    });
    s.Post("/portal/login", [=, this](const Request& req, Response& res) {
        const std::string connId = req.get_param_value("conn");
        // Checked before the password, so that a dead link doesn't cost the user a failed attempt.
        if (!connExists(connId)) return expiredPage(res);
        const auto check = accounts.checkPassword(req.get_param_value("email"),
                                                  req.get_param_value("password"), req.remote_addr);
        if (!check.uid) {
            return passwordRefused(res, check, "Sign in to Orbalune",
                                   [&](const std::string& error) { return loginForm(connId, error); });
        }
        const std::string& uid = *check.uid;
        const std::string gate = accounts.gateOf(uid);
        if (!gate.empty()) return gatePage(res, gate);
        // Asked for after the gate, so an account that can't sign in yet isn't sent a code. An
        // empty answer means that the password was enough.
        const std::string factor = accounts.secondFactorOf(uid);
        if (!factor.empty()) {
            if (factor == "email_code") accounts.sendPortalCode(uid);
            // The ticket remembers on the server who passed the password check and for which
            // channel. The browser carries just its id and can't change either.
            const std::string ticket = newTicket({"code", uid, connId, {}});
            return sendPage(res, 200, "One more step", codeForm(ticket, factor, ""));
        }
        const std::string name = completeChannelSignIn(req, connId, uid);
        if (name.empty()) return expiredPage(res);
        signedInPage(res, name);
    });
    s.Post("/portal/login/code", [=, this](const Request& req, Response& res) {
        // This uses the ticket up, whether the code turns out right or wrong.
        auto ticket = takeTicket(req.get_param_value("ticket"), "code");
        if (!ticket) return expiredPage(res);
        const Outcome checked = accounts.verifyPortalCode(ticket->uid, req.get_param_value("code"));
        if (!checked.success()) {
            const std::string factor = accounts.secondFactorOf(ticket->uid);
            // The old ticket is gone, so another try needs a new one. It keeps the account and the
            // channel. The factor is asked for again above because the ticket doesn't hold it.
            const std::string again = newTicket(*ticket);
            if (checked.retryAfterSeconds > 0)
                res.set_header("Retry-After", std::to_string(checked.retryAfterSeconds));
            return sendPage(res, checked.status, "One more step",
                            codeForm(again, factor, checked.errorMessage));
        }
        const std::string name = completeChannelSignIn(req, ticket->connId, ticket->uid);
        if (name.empty()) return expiredPage(res);
        signedInPage(res, name);
    });

    // The finishing page that the client opens for a gate.
    auto finishForm = [](const std::string& error) {
        return errorNote(error) +
               "<p>Your account needs one more step before you can sign in to Orbalune. Sign in to see "
               "it.</p>"
               "<form method=\"post\" action=\"/account/finish\">" +
               emailField() + passwordField() + "<button type=\"submit\">Continue</button></form>";
    };
    s.Get("/account/finish",
          [=](const Request&, Response& res) { sendPage(res, 200, "Finish your account", finishForm("")); });
    s.Post("/account/finish", [=, this](const Request& req, Response& res) {
        // One address serves two steps: a ticket means that the user has seen the gate and
        // confirms it, no ticket means that the user is signing in. A ticket replaces the password
        // and works once; an expired one leads back to the sign-in form.
        if (req.has_param("ticket")) {
            auto ticket = takeTicket(req.get_param_value("ticket"), "finish");
            if (!ticket)
                return sendPage(res, 410, "Finish your account",
                                finishForm("That page has expired. Sign in again."));
            accounts.clearGate(ticket->uid);
            return sendPage(res, 200, "All done", "<p>Your account is ready. Sign in again in Orbalune.</p>");
        }
        const auto check = accounts.checkPassword(req.get_param_value("email"),
                                                  req.get_param_value("password"), req.remote_addr);
        if (!check.uid) return passwordRefused(res, check, "Finish your account", finishForm);
        const std::string& uid = *check.uid;
        const std::string gate = accounts.gateOf(uid);
        if (gate.empty()) {
            return sendPage(res, 200, "Nothing to finish",
                            "<p>This account needs nothing more. Sign in again in Orbalune.</p>");
        }
        // The password has been checked by now, so this skips just the page that explains the
        // gate, not the proof of who is asking.
        if (req.get_param_value("clear") == "1") {  // one step, for automation
            accounts.clearGate(uid);
            return sendPage(res, 200, "All done", "<p>Your account is ready. Sign in again in Orbalune.</p>");
        }
        // No channel takes part in finishing an account, so the connection id stays empty. The
        // user signs in again from the app afterwards.
        const std::string ticket = newTicket({"finish", uid, "", {}});
        sendPage(res, 200, "One more step",
                 "<p>" + htmlEscape(gateExplanation(gate)) +
                     "</p><form method=\"post\" action=\"/account/finish\">"
                     "<input type=\"hidden\" name=\"ticket\" value=\"" +
                     htmlEscape(ticket) + "\"><button type=\"submit\">" + htmlEscape(gateButton(gate)) +
                     "</button></form>");
    });
}

// --- The control endpoint -----------------------------------------------------------

void DemoService::installControl() {
    auto& s = *server;
    auto allowed = [this](const Request& req, Response& res) {
        // With the option off, or for a peer on another machine, the answer is the same 404 as for
        // an unknown path. Just a local caller learns that the endpoint exists and needs a token.
        if (!options.control || !isLoopback(req.remote_addr)) {
            sendError(res, 404, 4002, "No such endpoint: " + req.method + " " + req.path);
            return false;
        }
        if (controlAllowed(req)) return true;
        sendError(res, 403, 4003, "The control endpoint needs the X-Demo-Control header with the token.");
        return false;
    };
    s.Get("/_demo/faults", [=, this](const Request& req, Response& res) {
        if (allowed(req, res)) sendData(res, faults.list());
    });
    s.Post("/_demo/faults", [=, this](const Request& req, Response& res) {
        if (!allowed(req, res)) return;
        try {
            // A body that isn't JSON is passed on as a discarded value. A std::invalid_argument
            // raised while the rule is read or added becomes a 400 with its text.
            FaultRule rule = Faults::fromJson(json::parse(req.body, nullptr, false));
            const int id = faults.add(rule);
            logInfo("Fault added: %s", dumpJson(rule.toJson()).c_str());
            sendData(res, {{"id", id}});
        } catch (const std::invalid_argument& e) {
            sendError(res, 400, 4000, e.what());
        }
    });
    s.Post("/_demo/faults/clear", [=, this](const Request& req, Response& res) {
        if (!allowed(req, res)) return;
        faults.clear();
        sendData(res, json::object());
    });
    s.Post("/_demo/channel/drop", [=, this](const Request& req, Response& res) {
        if (!allowed(req, res)) return;
        size_t count = 0;
        std::lock_guard<std::mutex> lock(channelsMutex);
        for (auto& [id, session] : channels) {
            // This just sets a flag; each channel's own thread does the drop within about one poll
            // interval. The count is therefore the number of channels told to drop.
            session->dropRequested = true;
            ++count;
        }
        sendData(res, {{"dropped", count}});
    });
    s.Post("/_demo/clock", [=, this](const Request& req, Response& res) {
        if (!allowed(req, res)) return;
        json body = json::parse(req.body, nullptr, false);
        // The order of the tests matters: the type is known before the value is read. The limit,
        // 366 days, is 31622400000 ms, which doesn't fit in 32 bits, hence LL and int64_t.
        if (!body.is_object() || !body.contains("advance_ms") || !body["advance_ms"].is_number_integer() ||
            body["advance_ms"].get<int64_t>() < 0 || body["advance_ms"].get<int64_t>() > 366LL * 86400000) {
            return sendError(res, 400, 4000, "The body must be {\"advance_ms\": N} with N from 0 to a year.");
        }
        // Moves the clock of the accounts. Portal tickets and the channel's idle limit use the
        // steady clock and go on at their own pace.
        const int64_t total =
            accounts.advanceClock(std::chrono::milliseconds(body["advance_ms"].get<int64_t>()));
        sendData(res, {{"offset_ms", total}});
    });
    s.Post("/_demo/publish", [=, this](const Request& req, Response& res) {
        if (!allowed(req, res)) return;
        const size_t count = catalogue.publishPending();
        // Comes after publishing. The other way round, a request arriving in between could store
        // the old listing again, and it would then be served as current.
        answers.forgetAll();
        logInfo("Published %zu held-back builds", count);
        sendData(res, {{"published", count}});
    });
    s.Post("/_demo/reset", [=, this](const Request& req, Response& res) {
        if (!allowed(req, res)) return;
        // Resets the accounts alone: open channels, portal tickets, faults and published builds
        // are left as they are.
        accounts.reset();
        logInfo("Accounts reset to their seeded state");
        sendData(res, json::object());
    });
}

}  // namespace demo
