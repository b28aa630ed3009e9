// The HTTP client against a real HTTPS server on loopback: base URL parsing,
// encoding, the requests it sends, every error it makes of what comes back,
// transport and TLS failures, and what it writes to the log.
#include "network/DownloadManager.h"
#include "network/HttpClient.h"
#include "support/HostileServerProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using nlohmann::json;
using testsupport::ScriptedResponse;
using testsupport::TestCertificates;
using testsupport::TestHttpsServer;

// Runs the client against servers that answer well, badly, too slowly or not at all, and checks
// three things: the envelope the caller gets, the requests the server recorded and the lines
// written to the log. Most tests script a path on the fixture's server, call the client and then
// compare. Peers that must misbehave below HTTP or send crafted text run as separate processes.
// Errors carry the service's own code where it can be read; otherwise the client supplies one,
// with 6000 for transport failures, 7001 for unreadable answers and 7002 for an unsupported
// method.
const std::map<std::string, std::string> none;

// Sends the body just as given, unlike TestHttpsServer::success, which takes only the payload and
// puts the envelope around it.
ScriptedResponse answer(int status, std::string body, std::string contentType = "application/json") {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = std::move(contentType);
    return response;
}

// A client for the server, trusting the test CA, with short timeouts.
std::unique_ptr<network::HttpClient> clientFor(
    const std::string& baseUrl, std::chrono::milliseconds readTimeout = std::chrono::seconds(5)) {
    auto client = std::make_unique<network::HttpClient>(baseUrl);
    // Only the last of the three values varies between tests: a short read timeout lets a test
    // wait out a silent server in a fraction of a second.
    client->setTestOptions({TestHttpsServer::caBundle(), std::chrono::seconds(5), readTimeout});
    return client;
}

// A loopback port that nobody listens on.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the whole structure, so the port is 0 and bind() lets the kernel pick a free
    // one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    // Reads back which port the kernel chose; length must hold the buffer's size on entry.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket was bound but listen() was not called, so a connection to this port finds no
    // listener and is refused.
    close(fd);
    return ntohs(address.sin_port);
}

// The order of the members matters. The log capture comes first, so it is in place before the
// server and the client exist and is destroyed after both; the client comes last because it needs
// the server's address.
class HttpClientTest : public ::testing::Test {
protected:
    LogCapture log;
    TestHttpsServer server;
    std::unique_ptr<network::HttpClient> client = clientFor(server.baseUrl());

    // Gives the full URL in the form the client logs it, for comparing whole log lines.
    std::string url(const std::string& target) const { return server.baseUrl() + target; }
    // Asking for plain json leaves the payload unconverted, so tests of status and envelope
    // handling need no record type. The two empty maps are the query parameters and the headers.
    api::ApiEnvelope<json> get(const std::string& path) {
        return client->makeRequest<json>("GET", path, none, none);
    }
};

TEST(HttpClientBaseUrlTest, ParsesHostAndPort) {
    struct Case {
        const char* url;
        const char* host;
        int port;
    };
    // A missing port follows the scheme, 443 for https and 80 for http. A path after the port is
    // dropped from both results, and 65535 is the highest port accepted.
    const Case cases[] = {
        {"https://api.example.com", "api.example.com", 443},
        {"https://localhost:8443/api/v2/ignored", "localhost", 8443},
        {"http://plain.example", "plain.example", 80},
        {"https://127.0.0.1:65535", "127.0.0.1", 65535},
    };
    for (const auto& c : cases) {
        network::HttpClient client(c.url);
        EXPECT_EQ(client.getHost(), c.host) << c.url;
        EXPECT_EQ(client.getPort(), c.port) << c.url;
    }
}

TEST(HttpClientBaseUrlTest, RejectsBadUrls) {
    // Two stages reject a URL. The format check catches a wrong scheme, a missing host and a port
    // that is not digits; the range check then catches numeric ports outside 1 to 65535.
    // 12345678901 does not even fit a 32-bit integer and must still end in the same message as
    // 99999.
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://example.com", "Invalid base URL format: ftp://example.com"},
        {"https://", "Invalid base URL format: https://"},
        {"https://:443", "Invalid base URL format: https://:443"},
        {"https://host:port", "Invalid base URL format: https://host:port"},
        {"localhost:8443", "Invalid base URL format: localhost:8443"},
        {"https://host:12345678901", "Invalid port number in URL: https://host:12345678901"},
        {"https://127.0.0.1:99999", "Invalid port number in URL: https://127.0.0.1:99999"},
        {"https://127.0.0.1:0/api", "Invalid port number in URL: https://127.0.0.1:0/api"},
    };
    for (const auto& [url, message] : cases) {
        try {
            network::HttpClient client(url);
            // Reached only when the constructor accepts the URL. An exception of another type
            // passes the handler below and fails the test as well.
            ADD_FAILURE() << "accepted " << url;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(HttpClientEncodingTest, PercentEncodesEveryReservedByte) {
    // Letters, digits and the four marks - . _ ~ pass unchanged; all other bytes become a percent
    // sign and two upper-case hex digits. Encoding works byte by byte, so a two-byte letter gives
    // two escapes. The sample with a zero byte states its length, since building it from a plain
    // literal would stop at that byte.
    const std::pair<std::string, std::string> cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b&c", "a%20b%26c"},
        {"a/b", "a%2Fb"},
        {"?#%+=", "%3F%23%25%2B%3D"},
        {"\xC3\xA9", "%C3%A9"},  // a letter written as two bytes
        {std::string("\x00\xFF", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& [raw, encoded] : cases) {
        EXPECT_EQ(network::HttpClient::urlEncode(raw), encoded) << raw;
    }
    EXPECT_EQ(network::HttpClient::buildQueryString({}), "");
    // Parameters come out ordered by key: type is given first here and appears last. That keeps
    // targets predictable enough to compare as exact text.
    EXPECT_EQ(network::HttpClient::buildQueryString(
                  {{"type", "game"}, {"search", "a b&c"}, {"page", "2"}, {"page_size", "20"}}),
              "page=2&page_size=20&search=a%20b%26c&type=game");
    // Keys are encoded as well as values; the equals sign inside the value becomes %3D and cannot
    // be taken for the separator.
    EXPECT_EQ(network::HttpClient::buildQueryString({{"k y", "v=1"}}), "k%20y=v%3D1");
}

TEST_F(HttpClientTest, GamesRequestTargetAndQuery) {
    server.respond("GET", "/api/v1/public/games",
                   TestHttpsServer::success(
                       R"({"page": 2, "page_size": 20, "total": 0, "total_pages": 0, "games": []})"));

    // Empty texts and a page or size of zero or less are left out of the query, so this call sends
    // no question mark at all. The third call has page -1 and size 1, and only page_size=1
    // remains.
    EXPECT_TRUE(client->getGames("", "", 0, 0).success);
    EXPECT_TRUE(client->getGames("a b&c", "game", 2, 20).success);
    EXPECT_TRUE(client->getGames("", "", -1, 1).success);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/v1/public/games");
    EXPECT_EQ(requests[1].target, "/api/v1/public/games?page=2&page_size=20&search=a%20b%26c&type=game");
    EXPECT_EQ(requests[2].target, "/api/v1/public/games?page_size=1");
    EXPECT_TRUE(
        log.contains(SDL_LOG_PRIORITY_INFO, "HttpClient::makeRequest: GET " + url("/api/v1/public/games")));
    EXPECT_TRUE(log.contains("HttpClient::makeRequest: GET " +
                             url("/api/v1/public/games?page=2&page_size=20&search=a%20b%26c&type=game")));
    // This line shows the parameters before encoding, while the URL line above shows them encoded.
    EXPECT_TRUE(
        log.contains("HttpClient::makeRequest: Query params: page=2, page_size=20, search=a b&c, type=game"));
    // Without request headers the client writes no headers line, not an empty one.
    EXPECT_FALSE(log.mentions("HttpClient::makeRequest: Headers"));
}

TEST_F(HttpClientTest, QueryGoesOutExactlyAsLogged) {
    server.respond("GET", "/api/v1/public/games",
                   TestHttpsServer::success(
                       R"({"page": 1, "page_size": 20, "total": 0, "total_pages": 0, "games": []})"));
    // Texts the library would have sent in another form of its own.
    const std::string searches[] = {
        "a b", "1+1", "wow!", "it's (new)*", "x;y,z", "100%", "\xC3\xA9t\xC3\xA9"};
    for (const auto& search : searches) {
        SCOPED_TRACE(search);
        // Both the requests and the log are emptied for each search, so a match cannot come from
        // an earlier text.
        server.clearRequests();
        log.clear();
        ASSERT_TRUE(client->getGames(search, "", 0, 0).success);
        // The expectation relies on urlEncode, whose output the encoding test pins separately. For
        // example, 1+1 must travel as 1%2B1, because many servers read a bare plus in a query as a
        // space.
        const std::string target = "/api/v1/public/games?search=" + network::HttpClient::urlEncode(search);
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(server.requests()[0].target, target);
        EXPECT_TRUE(log.contains("HttpClient::makeRequest: GET " + url(target))) << log.dump();
    }
}

// None of these paths is scripted, and the results are ignored; only the recorded targets count. A
// slash inside a name has to become %2F, or the name would split into two path segments and
// address another resource.
TEST_F(HttpClientTest, PathSegmentsArePercentEncoded) {
    client->getGame("a/b", "\xC3\xA9 ?#%");
    client->getChangelogDetail("alice", "space-game", "entry 1");
    client->getPublicUser("bob&co");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/v1/public/user/a%2Fb/games/%C3%A9%20%3F%23%25");
    EXPECT_EQ(requests[1].target, "/api/v1/public/user/alice/games/space-game/changelog/entry%201");
    EXPECT_EQ(requests[2].target, "/api/v1/public/user/bob%26co");
}

TEST_F(HttpClientTest, EveryResponseBecomesAnEnvelope) {
    // One row holds a scripted answer and the envelope it must become.
    struct Case {
        const char* name;
        ScriptedResponse response;
        bool success;
        int code;             // 0: no error expected
        std::string message;  // exact, or the beginning when prefix
        bool prefix = false;
    };
    // The target of the redirect is a path no other row uses, so a followed redirect would show up
    // in the recorded requests.
    ScriptedResponse redirect = answer(301, "");
    redirect.headers = {{"Location", "/elsewhere"}};
    // For statuses outside 2xx, a numeric code in the error object wins, and a missing message is
    // filled in from the status. Without a usable code, known statuses map to fixed pairs, such as
    // 404 to 4002, and others give the status times ten: 301 becomes 3010 and 418 becomes 4180.
    // Inside 2xx the envelope is read strictly: an empty body, bad JSON, a missing success member
    // or an error without a message all give 7001.
    const Case cases[] = {
        {"success", answer(200, R"({"success": true, "data": {"x": 1}})"), true, 0, ""},
        {"server error object",
         answer(404, R"({"success": false, "error": {"code": 4040, "message": "No such game"}})"), false,
         4040, "No such game"},
        {"html 404", answer(404, "<html>gone</html>", "text/html"), false, 4002, "Not found"},
        {"empty 401", answer(401, ""), false, 4001, "Unauthorized"},
        {"error without message", answer(400, R"({"success": false, "error": {"code": 12}})"), false, 12,
         "Bad request"},
        {"unreadable code", answer(500, R"({"error": {"code": "x", "message": "m"}})"), false, 5001,
         "Internal server error"},
        {"error not an object", answer(503, R"({"error": "busy"})"), false, 5003, "Service unavailable"},
        {"array body", answer(502, R"([1])"), false, 5002, "Bad gateway"},
        {"redirect not followed", redirect, false, 3010, "HTTP error 301"},
        {"teapot", answer(418, "short and stout", "text/plain"), false, 4180, "HTTP error 418"},
        {"2xx failure with error",
         answer(200, R"({"success": false, "error": {"code": 9, "message": "Nope"}})"), false, 9, "Nope"},
        {"2xx failure without error", answer(200, R"({"success": false})"), false, 0, ""},
        {"empty body", answer(200, ""), false, 7001, "Empty response body"},
        {"no content", answer(204, ""), false, 7001, "Empty response body"},
        {"not JSON", answer(200, "<html>", "text/html"), false, 7001, "Invalid JSON response: ", true},
        {"trailing comma", answer(200, R"({"success": true, "data": 1,})"), false, 7001,
         "Invalid JSON response: ", true},
        {"no success member", answer(200, R"({"data": {}})"), false, 7001, "JSON parsing error: ", true},
        {"2xx error without message", answer(200, R"({"success": false, "error": {"code": 12}})"), false,
         7001, "JSON parsing error: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row uses the same path, so this script takes the place of the previous row's.
        server.respond("GET", "/case", c.response);
        const auto envelope = get("/case");
        EXPECT_EQ(envelope.success, c.success);
        // Zero covers two rows: the plain success, and a 2xx answer that says false but brings no
        // error. The second shows that a caller cannot infer success from a missing error.
        if (c.code == 0) {
            EXPECT_FALSE(envelope.error);
            continue;
        }
        ASSERT_TRUE(envelope.error);
        EXPECT_EQ(envelope.error->code, c.code);
        if (c.prefix) {
            // Finding the text at position 0 is a test for a prefix. The rest of the message comes
            // from the JSON library and is not pinned here.
            EXPECT_EQ(envelope.error->message.rfind(c.message, 0), 0u) << envelope.error->message;
        } else {
            EXPECT_EQ(envelope.error->message, c.message);
        }
        // A failed envelope carries no payload, even when the body was valid JSON.
        EXPECT_TRUE(envelope.data.is_null());
    }
    // Nothing followed the redirect.
    for (const auto& request : server.requests()) {
        // The requests were not cleared between rows, so this covers the whole table.
        EXPECT_EQ(request.path, "/case");
    }
}

TEST_F(HttpClientTest, MalformedAnswerIsNotQuotedInLogOrError) {
    const char* secret = "SECRETTOKEN";
    // Each body puts the token where a parser would stumble on it: in an unterminated string, as
    // an unquoted word, and as the entire body.
    const std::string bodies[] = {
        R"({"success": true, "data": {"jwt": "SECRETTOKEN)",   // cut off inside the token
        R"({"success": true, "data": {"jwt": SECRETTOKEN}})",  // a bare word
        "SECRETTOKEN",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        server.respond("POST", "/api/v1/public/login/email", answer(200, body));
        log.clear();
        const auto envelope = client->loginWithEmail("a@b.c", "pw", "");
        ASSERT_TRUE(envelope.error);
        EXPECT_EQ(envelope.error->code, 7001);
        EXPECT_EQ(envelope.error->message.rfind("Invalid JSON response: ", 0), 0u) << envelope.error->message;
        // nlohmann::json quotes the input it last read in its parse errors, so passing its message
        // on unchanged would carry part of the token into the envelope and the log.
        EXPECT_EQ(envelope.error->message.find(secret), std::string::npos) << envelope.error->message;
        // The failure is still logged, without the body. For an ordinary GET the body is added to
        // this line, as the log test for a bad answer further down shows.
        EXPECT_TRUE(log.mentions("HttpClient::parseResponse: Invalid JSON response: "));
        EXPECT_FALSE(log.mentions(secret)) << log.dump();
        // These words introduce the quoted input in the library's message; their absence shows
        // that the whole quotation is gone, not just this particular token.
        EXPECT_FALSE(log.mentions("last read")) << log.dump();
    }
}

TEST_F(HttpClientTest, PayloadMismatchIsAJsonParsingError) {
    // The envelope itself is valid and says success, but the payload is one object where the
    // changelog expects an array. A payload that does not fit its record turns the result into an
    // error.
    server.respond("GET", "/api/v1/public/user/alice/games/g/changelog",
                   TestHttpsServer::success(R"({"uid": "c", "title": "t"})"));
    const auto changelog = client->getGameChangelog("alice", "g");
    ASSERT_TRUE(changelog.error);
    EXPECT_EQ(changelog.error->code, 7001);
    EXPECT_EQ(changelog.error->message.rfind("JSON parsing error: ", 0), 0u);
    EXPECT_NE(changelog.error->message.find("type must be array, but is object"), std::string::npos);
    // The record list stays empty, so a caller that looks only at the data sees no half-read
    // entries.
    EXPECT_TRUE(changelog.data.empty());

    // Here total_pages is missing; the error names the absent key instead of giving it a default.
    server.respond("GET", "/api/v1/public/games",
                   TestHttpsServer::success(R"({"page": 1, "page_size": 20, "total": 0, "games": []})"));
    const auto page = client->getGames("", "", 1, 20);
    ASSERT_TRUE(page.error);
    EXPECT_EQ(page.error->code, 7001);
    EXPECT_NE(page.error->message.find("key 'total_pages' not found"), std::string::npos);
    EXPECT_TRUE(log.mentions("HttpClient::parseResponse: JSON parsing error: "));
}

TEST_F(HttpClientTest, OnlyGetIsSupported) {
    // makeRequest takes GET only; bodies go out through postJson. Another method is answered
    // locally with an error envelope, which is why the server sees no request.
    const auto envelope = client->makeRequest<json>("POST", "/x", none, none);
    ASSERT_TRUE(envelope.error);
    EXPECT_EQ(envelope.error->code, 7002);
    EXPECT_EQ(envelope.error->message, "Unsupported HTTP method: POST");
    EXPECT_TRUE(
        log.contains(SDL_LOG_PRIORITY_ERROR, "HttpClient::makeRequest: Unsupported HTTP method: POST"));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpClientTest, SuccessfulRequestLogLines) {
    server.respond("GET", "/ok", answer(200, R"({"success": true, "data": 1})"));
    get("/ok");
    const std::string target = url("/ok");
    const auto texts = log.texts();
    // Checks the sequence as well as the texts. The 28 bytes are the length of the scripted body,
    // spaces included.
    EXPECT_TRUE(log.containsInOrder({
        "HttpClient::makeRequest: GET " + target,
        "HttpClient::parseResponse: Status 200 (URL: " + target + ")",
        R"(HttpClient::parseResponse: Response body (28 bytes): {"success": true, "data": 1})",
        "HttpClient::parseResponse: Request successful (URL: " + target + ")",
    })) << log.dump();
    EXPECT_TRUE(log.mentions("HttpClient::parseResponse: Headers: "));

    // The HTTP status is 200 but the envelope refuses, which is logged as a warning; the HTTP
    // errors in the next test are logged as errors.
    server.respond("GET", "/refused",
                   answer(200, R"({"success": false, "error": {"code": 9, "message": "Nope"}})"));
    get("/refused");
    EXPECT_TRUE(log.contains(
        SDL_LOG_PRIORITY_WARN,
        "HttpClient::parseResponse: API error - Code: 9, Message: Nope (URL: " + url("/refused") + ")"));
}

TEST_F(HttpClientTest, ErrorLogLinesCarryTheLoggableBody) {
    server.respond("GET", "/missing", answer(404, "<p>gone</p>", "text/html"));
    get("/missing");
    EXPECT_TRUE(
        log.contains(SDL_LOG_PRIORITY_ERROR,
                     "HttpClient::parseResponse: HTTP error 404 - Code: 4002, Message: Not found (URL: " +
                         url("/missing") + ", Body: <p>gone</p>)"));
    server.respond("GET", "/empty", answer(200, ""));
    get("/empty");
    // With no body there is nothing to quote, so this line ends after the URL.
    EXPECT_TRUE(log.contains(SDL_LOG_PRIORITY_ERROR,
                             "HttpClient::parseResponse: Empty response body (URL: " + url("/empty") + ")"));
    server.respond("GET", "/bad", answer(200, "nope"));
    get("/bad");
    EXPECT_TRUE(log.mentions("HttpClient::parseResponse: Invalid JSON response: "));
    // The library's wording in the middle is skipped; only the client's own beginning and end of
    // the line are matched.
    EXPECT_TRUE(log.mentions("(URL: " + url("/bad") + ", Body: nope)"));
}

// A service's texts (error messages, bodies, headers) reach the log with
// their control characters escaped: it cannot end a line and forge the next.
TEST(HttpClientHostileTest, PeerTextCannotForgeLogLines) {
    using testsupport::HostileServerProcess;
    // Copies the line the client writes after a success, so an unescaped line break before it
    // would make a failed request look successful in the log.
    const std::string forged = "HttpClient::parseResponse: Request successful (URL: https://forged)";
    // dump() writes the line break as a JSON escape. It turns into a real control character only
    // when the client parses the answer, so escaping just the raw body would not be enough.
    const std::string errorEnvelope =
        json{{"success", false}, {"error", {{"code", 4002}, {"message", "Not found\n" + forged}}}}.dump();
    // Besides the carriage return and line feed, this message ends in U+202E, which reverses the
    // direction of the displayed text that follows.
    const std::string apiError =
        json{{"success", false}, {"error", {{"code", 9}, {"message", "Nope\r\n" + forged + "\u202E"}}}}
            .dump();
    HostileServerProcess server;
    ASSERT_TRUE(server.start({
        {"/api/v1/error", "body,status=404,text=" + HostileServerProcess::encode(errorEnvelope)},
        {"/api/v1/refused", "body,status=200,text=" + HostileServerProcess::encode(apiError)},
        {"/api/v1/plain", "body,status=500,type=text/plain,text=" +
                              HostileServerProcess::encode("oops\n" + forged + "\x1B[2J")},
    })) << server.lastError();
    LogCapture log;
    auto client = std::make_unique<network::HttpClient>(server.baseUrl());
    // This server process has its own CA file, so the helper that trusts the fixture's CA is not
    // used.
    client->setTestOptions({server.caFile(), std::chrono::seconds(5), std::chrono::seconds(5)});
    for (const char* path : {"/api/v1/error", "/api/v1/refused", "/api/v1/plain"}) {
        SCOPED_TRACE(path);
        client->makeRequest<json>("GET", path, none, none);
    }
    for (const std::string& text : log.texts()) {
        EXPECT_EQ(text.find_first_of("\n\r\x1B"), std::string::npos) << text;
        // These three bytes are U+202E in UTF-8. The search above looks at single bytes and would
        // not find it.
        EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
    }
    EXPECT_TRUE(log.mentions("Message: Not found\\n" + forged + " (URL: ")) << log.dump();
    EXPECT_TRUE(log.mentions("Message: Nope\\r\\n" + forged + "\\u{202E} (URL: ")) << log.dump();
    EXPECT_TRUE(log.mentions("Body: oops\\n" + forged + "\\x1B[2J)")) << log.dump();
}

TEST_F(HttpClientTest, LongBodiesAreCutAt500Bytes) {
    const std::string exact(500, 'x');
    // Four bytes over the limit: the log line must still state the full 504 bytes, although it
    // shows only the first 500 and a note of the cut.
    const std::string longer = std::string(500, 'y') + "TAIL";
    // A body of exactly 500 bytes is logged whole and without the note, so the limit is inclusive.
    server.respond("GET", "/exact", answer(404, exact, "text/plain"));
    server.respond("GET", "/longer", answer(404, longer, "text/plain"));
    get("/exact");
    get("/longer");
    EXPECT_TRUE(log.contains("HttpClient::parseResponse: Response body (500 bytes): " + exact));
    EXPECT_TRUE(log.contains("HttpClient::parseResponse: Response body (504 bytes): " +
                             std::string(500, 'y') + "... (truncated)"));
    EXPECT_FALSE(log.mentions("TAIL"));
}

TEST_F(HttpClientTest, AtMostFiveResponseHeadersAreLogged) {
    ScriptedResponse response = answer(200, R"({"success": true, "data": 1})");
    // Eight extra headers alone exceed the limit, whatever the server adds by itself.
    for (int i = 0; i < 8; ++i) {
        response.headers.emplace_back("X-Extra-" + std::to_string(i), "v");
    }
    server.respond("GET", "/headers", response);
    get("/headers");
    for (const auto& text : log.texts()) {
        if (text.rfind("HttpClient::parseResponse: Headers: ", 0) == 0) {
            std::size_t separators = 0;
            // Five logged headers are joined by four separators. The search resumes two characters
            // on, just past the separator it found.
            for (std::size_t at = text.find(", "); at != std::string::npos; at = text.find(", ", at + 2)) {
                ++separators;
            }
            EXPECT_EQ(separators, 4u) << text;
            // The first headers line settles the test; running out of lines without one reaches
            // the failure below.
            return;
        }
    }
    ADD_FAILURE() << "no headers line\n" << log.dump();
}

TEST_F(HttpClientTest, TokenIsSentButNeverLogged) {
    const std::string jwt = "eyJ.secret-jwt.sig";
    server.respond("GET", "/api/v1/private/settings",
                   TestHttpsServer::success(
                       R"({"uid": "u", "email": "e@x", "setup_completed": true, "timezone": "UTC"})"));
    const auto settings = client->getUserSettings(jwt);
    ASSERT_TRUE(settings.success);
    EXPECT_EQ(settings.data.timezone, "UTC");
    EXPECT_TRUE(log.contains("HttpClient::makeRequest: Headers: QUORVEX_GAMES: [REDACTED]"));

    // Redaction goes by header: the token's value is replaced while its neighbour is printed, so
    // the line stays useful for diagnosis.
    client->makeRequest<json>("GET", "/x", none, {{"QUORVEX_GAMES", jwt}, {"X-Other", "visible"}});
    EXPECT_TRUE(
        log.contains("HttpClient::makeRequest: Headers: QUORVEX_GAMES: [REDACTED], X-Other: visible"));

    const std::string password = "hunter2-password";
    const std::string answerToken = "tok-from-server-123";
    // The sign-in answer carries secrets of its own, so the log must hide what is received as well
    // as what is sent.
    server.respond(
        "POST", "/api/v1/public/login/email",
        TestHttpsServer::success(R"({"token": ")" + answerToken + R"(", "device_token": "dev-456"})"));
    // The second sign-in call fails on purpose, because the error path writes different log lines
    // and must not show the submitted code either.
    server.respond("POST", "/api/v1/public/login/code",
                   answer(400, R"({"success": false, "error": {"code": 4100, "message": "Invalid code"}})"));
    const auto login = client->loginWithEmail("e@x", password, "");
    ASSERT_TRUE(login.success);
    EXPECT_EQ(login.data.token, answerToken);
    const auto code = client->verifyLoginCode("e@x", "123456");
    EXPECT_FALSE(code.success);
    EXPECT_TRUE(log.contains("HttpClient::postJson: POST " + url("/api/v1/public/login/email")));

    const auto requests = server.requests();
    // In order: the settings call, the plain GET to /x, the login and the code. The indexes below
    // depend on this sequence.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("QUORVEX_GAMES"), jwt);
    EXPECT_EQ(requests[2].body, R"({"email":"e@x","password":"hunter2-password"})");

    // Searches for fragments of some secrets, so a partly printed value is found too.
    for (const char* secret : {"secret-jwt", "hunter2-password", "tok-from-server", "dev-456", "123456"}) {
        EXPECT_FALSE(log.mentions(secret)) << secret << "\n" << log.dump();
    }
    // The failure itself is still reported with the service's code; secrecy is not reached by
    // dropping the line.
    EXPECT_TRUE(log.mentions("HttpClient::parseResponse: HTTP error 400 - Code: 4100"));
}

TEST_F(HttpClientTest, ClosedPortIsConnectionFailed) {
    auto offline = clientFor("https://localhost:" + std::to_string(closedPort()));
    const auto envelope = offline->makeRequest<json>("GET", "/x", none, none);
    ASSERT_TRUE(envelope.error);
    EXPECT_EQ(envelope.error->code, 6000);
    EXPECT_EQ(envelope.error->message, "Connection failed");
    // Matched only up to the port, which differs from run to run.
    EXPECT_TRUE(
        log.mentions("HttpClient::makeRequest: Request failed - Connection failed (URL: https://localhost:"));

    // Drops the failure line of the GET, since the check after the POST looks for that same word.
    log.clear();
    const auto posted = offline->postJson<json>("/x", "{}", none);
    ASSERT_TRUE(posted.error);
    EXPECT_EQ(posted.error->code, 6000);
    EXPECT_EQ(posted.error->message, "Connection failed");
    // postJson gives the caller the same error as makeRequest but writes no failure line of its
    // own.
    EXPECT_FALSE(log.mentions("failed")) << log.dump();
}

TEST_F(HttpClientTest, SilentServerIsRequestTimeout) {
    ScriptedResponse held = answer(200, R"({"success": true, "data": 1})");
    // The server accepts the request but withholds the answer until release(), so the connection
    // succeeds and only the read timeout can end the call.
    held.hold = true;
    server.respond("GET", "/silent", held);
    server.respond("POST", "/silent", held);
    // With 200 ms, the two timeouts below take about 0.4 s together.
    auto impatient = clientFor(server.baseUrl(), std::chrono::milliseconds(200));

    const auto envelope = impatient->makeRequest<json>("GET", "/silent", none, none);
    ASSERT_TRUE(envelope.error);
    EXPECT_EQ(envelope.error->code, 6000);
    EXPECT_EQ(envelope.error->message, "Request timeout");
    EXPECT_TRUE(log.contains(
        SDL_LOG_PRIORITY_ERROR,
        "HttpClient::makeRequest: Request failed - Request timeout (URL: " + url("/silent") + ")"));

    // A sign-in to a server that never answers says so too.
    const auto posted = impatient->postJson<json>("/silent", "{}", none);
    ASSERT_TRUE(posted.error);
    EXPECT_EQ(posted.error->message, "Request timeout");
    // Lets go of the two withheld answers before the server is asked for something new.
    server.release();

    // The client stays usable.
    server.respond("GET", "/after", answer(200, R"({"success": true, "data": 2})"));
    // Two timed-out calls on the same client must not leave a state that spoils the next one.
    EXPECT_EQ(impatient->makeRequest<json>("GET", "/after", none, none).data, 2);
}

// Certificate failures say in words what happened; the library's code is in
// the log.
TEST_F(HttpClientTest, UntrustedCertificatesFailWithTheirReasonInWords) {
    const auto& certificates = TestCertificates::shared();
    // The words are expected in the envelope and the library's number in the log, so a user reads
    // a reason and a maintainer can still look up the code.
    struct Case {
        const testsupport::CertificateFiles* certificate;
        const char* message;
        const char* code;
    };
    const std::vector<Case> cases = {
        {&certificates.otherHost(), "The server's certificate is for another host", "code 11"},
        {&certificates.selfSigned(), "The server's certificate is not trusted", "code 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate->certPath);
        // Hides the fixture's capture inside the loop, so each certificate is judged by its own
        // log lines alone.
        LogCapture log;
        TestHttpsServer untrusted(*c.certificate);
        untrusted.respond("GET", "/x", answer(200, R"({"success": true, "data": 1})"));
        // This client trusts the test CA and can reach the server, so the certificate is the only
        // thing left to refuse.
        auto verifying = clientFor(untrusted.baseUrl());
        const auto envelope = verifying->makeRequest<json>("GET", "/x", none, none);
        EXPECT_FALSE(envelope.success);
        ASSERT_TRUE(envelope.error);
        EXPECT_EQ(envelope.error->code, 6000);
        EXPECT_EQ(envelope.error->message, c.message);
        EXPECT_TRUE(log.mentions(std::string("HttpClient::makeRequest: Transport error ") + c.code))
            << log.dump();
        const auto posted = verifying->postJson<json>("/x", "{}", none);
        ASSERT_TRUE(posted.error);
        EXPECT_EQ(posted.error->code, 6000);
        EXPECT_EQ(posted.error->message, c.message);
        // Verification ends the handshake before any HTTP is sent, so neither the GET nor the POST
        // reached the server.
        EXPECT_EQ(untrusted.requestCount(), 0u);
    }
    // Without the test CA even the right certificate is refused.
    auto systemOnly = std::make_unique<network::HttpClient>(server.baseUrl());
    systemOnly->setTestOptions({"", std::chrono::seconds(5), std::chrono::seconds(5)});
    EXPECT_FALSE(systemOnly->makeRequest<json>("GET", "/x", none, none).success);
    EXPECT_EQ(server.requestCount(), 0u);
}

// A server that speaks only TLS 1.0 or 1.1 (a process of its own, at
// OpenSSL's lowest security level) is refused in words; the library's code
// and OpenSSL's reason go to the log, and no request is sent.
TEST(HttpClientHostileTest, AServerWithOnlyOldTlsIsRefusedInWords) {
    using testsupport::HostileServerProcess;
    for (const char* version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        HostileServerProcess old;
        // The rule would answer with a successful envelope, so if the handshake went through, the
        // client would report success and the test would fail.
        ASSERT_TRUE(old.start({{"/x", "body,text=%7B%22success%22:true%7D"}}, "", {"--max-tls", version}))
            << old.lastError();
        LogCapture log;
        auto client = std::make_unique<network::HttpClient>(old.baseUrl());
        client->setTestOptions({old.caFile(), std::chrono::seconds(5), std::chrono::seconds(5)});
        const auto envelope = client->makeRequest<json>("GET", "/x", none, none);
        ASSERT_TRUE(envelope.error);
        EXPECT_EQ(envelope.error->code, 6000);
        EXPECT_EQ(envelope.error->message, "The server offers only an old, unsafe version of TLS");
        EXPECT_TRUE(log.mentions("HttpClient::makeRequest: Transport error code 8")) << log.dump();
        // OpenSSL's own reason belongs in the log; the envelope above has only the plain sentence.
        EXPECT_TRUE(log.mentions("protocol version")) << log.dump();
        const auto posted = client->postJson<json>("/x", "{}", none);
        ASSERT_TRUE(posted.error);
        EXPECT_EQ(posted.error->message, "The server offers only an old, unsafe version of TLS");
        // A build file from there says so too.
        TempDir folder;
        network::DownloadManager::Settings settings;
        settings.directory = folder.path();
        settings.transfer.caBundle = old.caFile();
        network::DownloadManager downloads(settings);
        // start() only queues the download, and the transfer goes on in the background, so its
        // outcome has to be polled.
        ASSERT_TRUE(downloads.start("file", old.baseUrl() + "/x", "x.bin", std::nullopt));
        network::DownloadStatus status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends when the download leaves the queued and running states, when its key is unknown, or
        // after ten seconds, so a stuck transfer fails the check below instead of hanging the
        // test.
        while (downloads.status("file", &status) && network::isQueuedOrRunning(status.state) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The same reason as in the envelope, set behind the download's own prefix and therefore
        // starting in lower case.
        EXPECT_EQ(status.message, "Download failed: the server offers only an old, unsafe version of TLS");
        // The GET, the POST and the download all stopped during the handshake, before a request
        // line was sent.
        EXPECT_TRUE(old.lines("REQUEST ").empty()) << old.log();
    }
}

// An answer larger than the client takes in says so, not that it timed out.
TEST_F(HttpClientTest, AnswerOverTheSizeLimitIsResponseTooLarge) {
    // The text alone is 17 * 1024 * 1024 = 17,825,792 bytes. The JSON is valid and the status is
    // 200, so size is the only reason to refuse it.
    const std::string huge =
        R"({"success": true, "data": ")" + std::string(17u * 1024u * 1024u, 'x') + R"("})";
    server.respond("GET", "/huge", answer(200, huge));
    server.respond("POST", "/huge", answer(200, huge));
    auto verifying = clientFor(server.baseUrl());
    const auto envelope = verifying->makeRequest<json>("GET", "/huge", none, none);
    ASSERT_TRUE(envelope.error);
    EXPECT_EQ(envelope.error->message, "Response too large");
    const auto posted = verifying->postJson<json>("/huge", "{}", none);
    ASSERT_TRUE(posted.error);
    EXPECT_EQ(posted.error->message, "Response too large");
}

// Feeds the parser a hand-made response without using the network. The URL passed in serves only
// as text for the log and need not exist.
TEST_F(HttpClientTest, ParseResponseAlone) {
    httplib::Response response;
    response.status = 200;
    response.body = R"({"success": true, "data": {"uid": "c", "title": "t"}})";
    // The last argument decides whether the body may be logged; with false, no body line appears
    // even though the answer is read normally.
    const auto entry = client->parseResponse<api::ChangelogEntry>(response, "https://example/x", false);
    ASSERT_TRUE(entry.success);
    EXPECT_EQ(entry.data.title, "t");
    EXPECT_FALSE(log.mentions("Response body"));

    response.status = 500;
    // The body has no success member, which a 2xx answer would need. For an error status the error
    // object is enough, and its code 77 is used instead of the fallback for 500.
    response.body = R"({"error": {"code": 77, "message": "Down"}})";
    const auto failed = client->parseResponse<json>(response, "https://example/x", true);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, 77);
    EXPECT_EQ(failed.error->message, "Down");
}

}  // namespace
