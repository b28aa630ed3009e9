// Every endpoint operation sends its method, target, body and token header,
// and reads its payload record.
#include "network/HttpClient.h"
#include "support/TestHttpsServer.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using nlohmann::json;
using testsupport::TestHttpsServer;

// Exercises the client's endpoint operations in both directions against a scripted HTTPS server:
// the bytes that go out and the records read back. The fixture pairs one server with one client,
// and the server is declared first because the client's initializer reads its base URL. One test
// leaves the server unscripted and inspects the requests it recorded, the next scripts payloads
// and inspects the decoded envelopes, and the last shows that text which cannot become JSON throws
// before a request arrives.
class EndpointCatalogueTest : public ::testing::Test {
protected:
    TestHttpsServer server;
    // The lambda runs at once, so a test body only meets a client that already trusts the test CA;
    // without it the server's certificate would be refused.
    std::unique_ptr<network::HttpClient> client = [this] {
        auto created = std::make_unique<network::HttpClient>(server.baseUrl());
        created->setTestOptions(
            {TestHttpsServer::caBundle(), std::chrono::seconds(5), std::chrono::seconds(5)});
        return created;
    }();
};

TEST_F(EndpointCatalogueTest, EveryEndpointSendsItsRequest) {
    struct Case {
        const char* name;
        // The lambdas are generic and the operations return different envelope types; reducing
        // each to its success flag lets one table hold them all.
        std::function<bool(network::HttpClient&)> call;  // the envelope's success
        const char* method;
        const char* target;
        const char* body;   // exact bytes; "" for GET
        const char* token;  // expected QUORVEX_GAMES value; nullptr: no such header
    };
    // Expected bodies list their members alphabetically because nlohmann::json keeps object keys
    // sorted, whatever order the client fills them in. Optional values that are empty or zero drop
    // out: getGames("", "asset", 3, 0) leaves only page=3&type=asset, and a login without a device
    // has no device_token member at all.
    const Case cases[] = {
        {"games", [](auto& c) { return c.getGames("", "asset", 3, 0).success; }, "GET",
         "/api/v1/public/games?page=3&type=asset", "", nullptr},
        {"game", [](auto& c) { return c.getGame("alice", "space-game").success; }, "GET",
         "/api/v1/public/user/alice/games/space-game", "", nullptr},
        {"changelog", [](auto& c) { return c.getGameChangelog("alice", "space-game").success; }, "GET",
         "/api/v1/public/user/alice/games/space-game/changelog", "", nullptr},
        {"detail", [](auto& c) { return c.getChangelogDetail("alice", "space-game", "c1").success; }, "GET",
         "/api/v1/public/user/alice/games/space-game/changelog/c1", "", nullptr},
        {"public user", [](auto& c) { return c.getPublicUser("alice").success; }, "GET",
         "/api/v1/public/user/alice", "", nullptr},
        {"settings", [](auto& c) { return c.getUserSettings("jwt-1").success; }, "GET",
         "/api/v1/private/settings", "", "jwt-1"},
        {"timezone", [](auto& c) { return c.updateTimezone("jwt-2", "Europe/Zürich").success; }, "POST",
         "/api/v1/private/account/timezone", R"({"timezone":"Europe/Zürich"})", "jwt-2"},
        {"login", [](auto& c) { return c.loginWithEmail("e@x", "pw", "dev-1").success; }, "POST",
         "/api/v1/public/login/email", R"({"device_token":"dev-1","email":"e@x","password":"pw"})", nullptr},
        {"login without device", [](auto& c) { return c.loginWithEmail("e@x", "pw", "").success; }, "POST",
         "/api/v1/public/login/email", R"({"email":"e@x","password":"pw"})", nullptr},
        {"code", [](auto& c) { return c.verifyLoginCode("e@x", "123").success; }, "POST",
         "/api/v1/public/login/code", R"({"code":"123","email":"e@x"})", nullptr},
        {"resend", [](auto& c) { return c.resendLoginCode("e@x").success; }, "POST",
         "/api/v1/public/login/resend", R"({"email":"e@x"})", nullptr},
        {"totp email", [](auto& c) { return c.requestTotpEmail("enr \"1\"").success; }, "POST",
         "/api/v1/public/login/totp/email", R"({"enrollment_token":"enr \"1\""})", nullptr},
        {"totp", [](auto& c) { return c.verifyTotp("enr", "654").success; }, "POST",
         "/api/v1/public/oauth/totp", R"({"code":"654","enrollment_token":"enr"})", nullptr},
    };
    // Unscripted answers fail; the request is what matters here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the previous row's request, so that index 0 below belongs to this row.
        server.clearRequests();
        EXPECT_FALSE(c.call(*client));
        const auto requests = server.requests();
        // The assertion guards the indexing that follows; a failure here ends the whole test, not
        // just this row.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(requests[0].body, c.body);
        // Checked in both directions: a private operation must send the token header, and a public
        // one must not.
        EXPECT_EQ(requests[0].hasHeader("QUORVEX_GAMES"), c.token != nullptr);
        if (c.token != nullptr) {
            EXPECT_EQ(requests[0].header("QUORVEX_GAMES"), c.token);
        }
        // The conversion to std::string makes this compare the text; two const char pointers would
        // compare addresses.
        if (std::string(c.method) == "POST") {
            EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        }
        EXPECT_FALSE(requests[0].hasHeader("Authorization"));
    }
}

// Answers are looked up by method and path without the query: getGames below sends page and
// page_size, yet is served by the plain path registered here.
TEST_F(EndpointCatalogueTest, PayloadRecordsAreRead) {
    server.respond("GET", "/api/v1/public/games",
                   TestHttpsServer::success(R"({"page": 1, "page_size": 20, "total": 1, "total_pages": 1,
                       "games": [{"vanity_name": "space-game", "owner_user_id": "u1", "username": "alice", "name": "Space"}]})"));
    server.respond("GET", "/api/v1/public/user/alice/games/space-game",
                   TestHttpsServer::success(
                       R"({"asset": {"uid": "g1", "name": "Space"}, "build": {"id": 4, "version": "1.0"}})"));
    server.respond(
        "GET", "/api/v1/public/user/alice/games/space-game/changelog",
        TestHttpsServer::success(R"([{"uid": "c2", "title": "Two"}, {"uid": "c1", "title": "One"}])"));
    server.respond(
        "GET", "/api/v1/public/user/alice/games/space-game/changelog/c1",
        TestHttpsServer::success(
            R"({"header": {"uid": "c1", "title": "One"}, "items": [{"type": "fixed", "description": "Crash"}]})"));
    server.respond("GET", "/api/v1/public/user/alice",
                   TestHttpsServer::success(
                       R"({"id": "u1", "username": "alice", "display_name": "Alice", "avatar": "a.png"})"));
    server.respond("POST", "/api/v1/private/account/timezone",
                   TestHttpsServer::success(R"({"timezone": "UTC"})"));
    server.respond(
        "POST", "/api/v1/public/oauth/totp",
        TestHttpsServer::success(R"({"totp_required": true, "enrollment_token": "e1", "gate_code": 2})"));

    const auto games = client->getGames("", "", 1, 20);
    ASSERT_TRUE(games.success);
    ASSERT_EQ(games.data.games.size(), 1u);
    // The record's id is taken from vanity_name, the same value that getGame takes as its second
    // argument.
    EXPECT_EQ(games.data.games[0].id, "space-game");
    EXPECT_EQ(games.data.games[0].username, "alice");

    const auto game = client->getGame("alice", "space-game");
    ASSERT_TRUE(game.success);
    EXPECT_EQ(game.data.asset.id, "g1");
    // The server sends the build id as the number 4, and the record holds it as text.
    EXPECT_EQ(game.data.newestBuild.buildId, "4");
    // The payload has a single build object and no list; it fills newestBuild and also becomes the
    // one entry of builds.
    EXPECT_EQ(game.data.builds.size(), 1u);

    const auto changelog = client->getGameChangelog("alice", "space-game");
    ASSERT_TRUE(changelog.success);
    ASSERT_EQ(changelog.data.size(), 2u);
    // The entries keep the server's order: c2 was sent before c1 and stays first.
    EXPECT_EQ(changelog.data[0].uid, "c2");

    const auto detail = client->getChangelogDetail("alice", "space-game", "c1");
    ASSERT_TRUE(detail.success);
    EXPECT_EQ(detail.data.items.at(0).description, "Crash");

    const auto user = client->getPublicUser("alice");
    ASSERT_TRUE(user.success);
    EXPECT_EQ(user.data.displayName, "Alice");

    const auto timezone = client->updateTimezone("jwt", "UTC");
    ASSERT_TRUE(timezone.success);
    EXPECT_EQ(timezone.data.timezone, "UTC");

    const auto totp = client->verifyTotp("e1", "000000");
    ASSERT_TRUE(totp.success);
    // Success of the envelope does not mean the sign-in is complete; the payload can still ask for
    // a TOTP step.
    EXPECT_TRUE(totp.data.totpRequired);
    EXPECT_EQ(totp.data.gateCode, 2);
}

// Neither 0xFF nor a lone 0xC3, which announces a second byte, is valid UTF-8, so nlohmann::json
// throws when it writes the body out. The exception reaches the caller instead of becoming an
// error envelope.
TEST_F(EndpointCatalogueTest, BodyThatIsNotUtf8Throws) {
    EXPECT_THROW(client->loginWithEmail("e@x", "\xFF\xFE", ""), json::type_error);
    EXPECT_THROW(client->updateTimezone("jwt", "\xC3"), json::type_error);
    // Nothing was sent, because the body is serialized before the request starts.
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
