// The sign-in channel of the demo service through bookworm's libwebsockets
// as the client (the library the app uses) against cpp-httplib's WebSocket
// endpoint: TLS trusting the test CA, the "quorvex" subprotocol, the
// message sequence, the browser sign-in page and the channel faults.
#include "support/DemoServiceProcess.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <libwebsockets.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Limit for one wait, not for a whole test: each serviceUntil call starts its own.
constexpr auto kChannelDeadline = std::chrono::seconds(10);

// One libwebsockets client connection, serviced on the test thread.
class LwsChannel {
public:
    // Only begins the connection. The handshake and all messages are handled later, inside
    // serviceUntil, so a new channel has neither succeeded nor failed yet. The library keeps the
    // address of this object, so it has to stay where it was built.
    LwsChannel(const DemoServiceProcess& service) : caFile(service.caFile()) {
        lws_set_log_level(LLL_ERR, nullptr);
        // With a per-session size of 0 the library allocates no session data, and the callback's
        // user pointer stays the one set in the connect info.
        protocols[0] = {"quorvex", &LwsChannel::callback, 0, 4096, 0, nullptr, 0};
        // The entry with a null name ends the table, which is passed without a length.
        protocols[1] = {nullptr, nullptr, 0, 0, 0, nullptr, 0};
        lws_context_creation_info info{};
        info.port = CONTEXT_PORT_NO_LISTEN;
        info.protocols = protocols;
        // Has the context initialise the TLS library, which a client connection needs as well.
        info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        // Points into the member copy of the path, so the string outlives this local struct.
        info.client_ssl_ca_filepath = caFile.c_str();
        context = lws_create_context(&info);

        lws_client_connect_info ci{};
        ci.context = context;
        ci.address = "localhost";
        ci.host = "localhost";
        ci.origin = "localhost";
        ci.port = service.port();
        ci.path = "/api/v1/public/websocket";
        ci.protocol = "quorvex";
        // Binds the connection to the table entry of that name, and so to the callback above; the
        // other field is what is offered to the server.
        ci.local_protocol_name = "quorvex";
        ci.ssl_connection = LCCSCF_USE_SSL;
        // Comes back as the user argument of the callback, which is how a static function reaches
        // this channel.
        ci.userdata = this;
        // The library stores the connection handle here, which send later needs to ask for a
        // write.
        ci.pwsi = &wsi;
        if (context) lws_client_connect_via_info(&ci);
    }
    ~LwsChannel() {
        // Destroying the context closes an open connection and may still run the callback on this
        // object. That works here because the members are destroyed after the destructor's body.
        if (context) lws_context_destroy(context);
    }

    // Services the connection until the predicate holds or the deadline passes.
    bool serviceUntil(const std::function<bool()>& done) {
        // A steady clock keeps the limit unaffected by changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + kChannelDeadline;
        while (context && !done() && std::chrono::steady_clock::now() < deadline) lws_service(context, 20);
        // Asks once more, so a condition met by the last round of servicing still counts. Callers
        // often add failed or closed to their condition to end a hopeless wait early; true then
        // doesn't say which part held.
        return done();
    }
    // Nothing goes out here: the text is held until the library reports the connection writeable
    // during a later serviceUntil. There is room for one message, so a second send before then
    // replaces the first.
    void send(const json& message) {
        outgoing = message.dump();
        if (wsi) lws_callback_on_writable(wsi);
    }
    // Gives the first message with that action, or null. The pointer leads into the received
    // vector and may dangle once further servicing appends to it, so look it up again after each
    // wait.
    const json* find(const std::string& action) const {
        for (const auto& m : received) {
            if (m.value("action", "") == action) return &m;
        }
        return nullptr;
    }

    std::vector<json> received;
    // Set by the callback and not reset, so a channel object stands for one connection attempt.
    bool established = false, closed = false, failed = false;

private:
    static int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
        // Null for events that belong to the context or protocol and not to this connection; those
        // skip the switch.
        auto* self = static_cast<LwsChannel*>(user);
        if (self) {
            switch (reason) {
                case LWS_CALLBACK_CLIENT_ESTABLISHED:
                    self->established = true;
                    break;
                case LWS_CALLBACK_CLIENT_RECEIVE:
                    // Each receive event is stored as one message. Parsing without exceptions
                    // keeps them from passing through the C library; malformed text is stored as a
                    // discarded value and still counts towards the size tests wait for.
                    self->received.push_back(
                        json::parse(std::string(static_cast<char*>(in), len), nullptr, false));
                    break;
                case LWS_CALLBACK_CLIENT_WRITEABLE:
                    if (!self->outgoing.empty()) {
                        // The library writes the frame header into the LWS_PRE bytes ahead of the
                        // payload, so they must be allocated and the pointer must lie past them.
                        std::vector<unsigned char> buffer(LWS_PRE + self->outgoing.size());
                        std::copy(self->outgoing.begin(), self->outgoing.end(), buffer.begin() + LWS_PRE);
                        lws_write(wsi, buffer.data() + LWS_PRE, self->outgoing.size(), LWS_WRITE_TEXT);
                        // Without this, a further writeable event would send the same message
                        // again.
                        self->outgoing.clear();
                    }
                    break;
                // Reported when the connection can't be set up, whereas the closed event ends one
                // that had been established. Waits that may meet either test both flags.
                case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
                    self->failed = true;
                    break;
                case LWS_CALLBACK_CLIENT_CLOSED:
                    self->closed = true;
                    break;
                default:
                    break;
            }
        }
        // Leaves the library's default handling to run for every event, including those noted
        // above.
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }

    std::string caFile;
    lws_protocols protocols[2];
    lws_context* context = nullptr;
    lws* wsi = nullptr;
    std::string outgoing;
};

class DemoChannelTest : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args) {
        if (!DemoServiceProcess::available())
            GTEST_SKIP() << "orbalune-demo is not built in this configuration";
        ASSERT_TRUE(service.start(args)) << service.lastError();
        // Made only once the service is up, because the port is taken from the running process. It
        // trusts the same CA file as the channel.
        client = std::make_unique<httplib::SSLClient>("localhost", service.port());
        client->set_ca_cert_path(service.caFile().c_str());
        client->enable_server_certificate_verification(true);
    }
    void TearDown() override {
        client.reset();
        // A port of zero means that nothing was started, so there is nothing to stop. Otherwise
        // each test also requires a clean exit, with status 0.
        if (DemoServiceProcess::available() && service.port()) {
            EXPECT_EQ(service.stop(), 0) << service.log();
        }
    }
    // The login page path of a login_url message.
    static std::string pathOf(const std::string& url) {
        return url.substr(url.find('/', std::string("https://").size()));
    }

    DemoServiceProcess service;
    std::unique_ptr<httplib::SSLClient> client;
};

}  // namespace

// Exactly the interoperation the app depends on: libwebsockets 4.1 over TLS
// with the test CA and protocol "quorvex" against cpp-httplib's endpoint.
TEST_F(DemoChannelTest, LibwebsocketsClientTalksToTheEndpoint) {
    start({});
    LwsChannel channel(service);
    ASSERT_TRUE(channel.serviceUntil([&] { return !channel.received.empty() || channel.failed; }));
    EXPECT_TRUE(channel.established);
    // Must stop the test here: after a failed connection the vector may be empty, and the next
    // line indexes it.
    ASSERT_FALSE(channel.failed);
    EXPECT_EQ(channel.received[0]["action"], "conn_id");
    channel.send({{"action", "ping"}});
    ASSERT_TRUE(channel.serviceUntil([&] { return channel.find("pong") != nullptr || channel.closed; }))
        << service.log();
}

// Two accounts cover both ways in, the automatic link and the posted form, and both shapes of
// login_success, with the names inside a profile object or at the top level.
TEST_F(DemoChannelTest, SequenceThroughTheBrowserSignIn) {
    start({"--control"});
    struct Case {
        std::string email, password;
        bool automatic, nested;
        std::string displayName;
    } cases[] = {
        {"direct@orbalune.test", "direct-demo-1", true, true, "Dana Direct"},
        {"newbie@orbalune.test", "newbie-demo-1", false, false, "Nico Newbie"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        LwsChannel channel(service);
        // The connection id and the login address arrive without the client sending anything.
        ASSERT_TRUE(channel.serviceUntil([&] { return channel.received.size() >= 2 || channel.failed; }));
        EXPECT_EQ(channel.received[0]["action"], "conn_id");
        ASSERT_EQ(channel.received[1]["action"], "login_url");
        const std::string path = pathOf(channel.received[1]["login_url"]);

        auto form = client->Get(path);
        ASSERT_TRUE(form);
        EXPECT_EQ(form->status, 200);
        EXPECT_NE(form->body.find("name=\"password\""), std::string::npos);
        httplib::Result done;
        if (c.automatic) {
            // The path already carries ?conn=, so the account is appended with an ampersand, and
            // encoded because of its @ sign.
            done = client->Get(path + "&account=" + httplib::encode_query_component(c.email),
                               {{DemoServiceProcess::kControlHeader, service.controlToken()}});
        } else {
            // Skips the five characters of "conn=" and takes the rest, which relies on conn being
            // the last parameter.
            const std::string conn = path.substr(path.find("conn=") + 5);
            // A wrong password is tried first on the same connection id, to show that a refusal
            // with 401 doesn't use it up.
            auto wrong = client->Post("/portal/login",
                                      httplib::Params{{"conn", conn}, {"email", c.email}, {"password", "x"}});
            ASSERT_TRUE(wrong);
            EXPECT_EQ(wrong->status, 401);
            done =
                client->Post("/portal/login",
                             httplib::Params{{"conn", conn}, {"email", c.email}, {"password", c.password}});
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 200) << done->body;

        // The token is the last message looked for, so once it is here login_success must already
        // have been received. No servicing follows in this round, which keeps the pointers below
        // valid.
        ASSERT_TRUE(channel.serviceUntil([&] { return channel.find("jwt") != nullptr || channel.closed; }));
        const json* success = channel.find("login_success");
        ASSERT_NE(success, nullptr);
        const json& names = c.nested ? (*success)["profile"] : *success;
        EXPECT_EQ(c.nested, success->contains("profile"));
        EXPECT_EQ(names["display_name"], c.displayName);
        EXPECT_TRUE(names["avatar"].is_string());
        const std::string jwt = (*channel.find("jwt"))["jwt"];
        // Both pointers lead into one vector, so the differences are positions: success has to
        // come before the token.
        EXPECT_LT(success - channel.received.data(), channel.find("jwt") - channel.received.data());

        // Uses the token against a private endpoint; the e-mail in the answer proves it belongs to
        // the account that signed in.
        auto settings = client->Get("/api/v1/private/settings", {{"QUORVEX_GAMES", jwt}});
        ASSERT_TRUE(settings);
        EXPECT_EQ(json::parse(settings->body)["data"]["email"], c.email);
    }
    // A finished or unknown connection's page is gone.
    auto stale = client->Get("/portal/login?conn=0123456789abcdef");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 410);
    EXPECT_EQ(service.log().find("conn=0123456789abcdef"), std::string::npos)
        << "connection ids stay out of the log";
}

// The automatic sign-in sets a channel's account without its password: it
// takes --control and the control token, like the control endpoint.
TEST_F(DemoChannelTest, AutomaticSignInNeedsControlAndTheToken) {
    struct Case {
        const char* what;
        bool control;
        std::string token;  // "*": the right one
        int status;
    } cases[] = {
        {"without --control", false, "*", 403},
        {"no token", true, "", 403},
        {"a wrong token", true, std::string(64, '0'), 403},
        {"the token", true, "*", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Whether control is allowed is fixed on the command line, so each row needs a fresh
        // service. In the first round the port is still zero and nothing is stopped.
        if (service.port()) {
            client.reset();
            ASSERT_EQ(service.stop(), 0);
        }
        start(c.control ? std::vector<std::string>{"--control"} : std::vector<std::string>{});
        LwsChannel channel(service);
        ASSERT_TRUE(channel.serviceUntil([&] { return channel.received.size() >= 2 || channel.failed; }));
        const std::string path = pathOf(channel.received[1]["login_url"]);
        httplib::Headers headers;
        // An empty token leaves the header out altogether, which is a different case from sending
        // a wrong value.
        if (!c.token.empty())
            headers.emplace(DemoServiceProcess::kControlHeader,
                            c.token == "*" ? service.controlToken() : c.token);
        auto r = client->Get(path + "&account=direct%40orbalune.test", headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(channel.serviceUntil([&] { return channel.find("jwt") != nullptr; }));
        } else {
            // The sign-in is posted before the page answers.
            EXPECT_EQ(service.log().find("Channel sign-in of"), std::string::npos);
        }
    }
}

// The second step of the browser sign-in: an e-mailed code into a field a
// phone and a password manager recognise as a one-time code.
TEST_F(DemoChannelTest, BrowserSignInAsksForTheMailedCode) {
    start({});
    LwsChannel channel(service);
    ASSERT_TRUE(channel.serviceUntil([&] { return channel.received.size() >= 2 || channel.failed; }));
    const std::string path = pathOf(channel.received[1]["login_url"]);
    const std::string conn = path.substr(path.find("conn=") + 5);
    // The right password doesn't finish the sign-in for this account: the answer is again a 200
    // page, now asking for the code.
    auto step = client->Post(
        "/portal/login",
        httplib::Params{{"conn", conn}, {"email", "code@orbalune.test"}, {"password", "code-demo-1"}});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->status, 200);
    EXPECT_NE(step->body.find("<label for=\"code\">"), std::string::npos);
    EXPECT_NE(step->body.find("autocomplete=\"one-time-code\""), std::string::npos);
    EXPECT_NE(step->body.find("inputmode=\"numeric\""), std::string::npos);
    std::smatch m;
    // The ticket, in lowercase hex, ties the second post to the first and is sent in place of the
    // connection id. The match refers to the page's text, so step has to outlive m.
    ASSERT_TRUE(std::regex_search(step->body, m, std::regex(R"re(name="ticket" value="([0-9a-f]+)")re")));
    auto done =
        client->Post("/portal/login/code",
                     httplib::Params{{"ticket", m[1]}, {"code", service.mailedCode("code@orbalune.test")}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    EXPECT_TRUE(channel.serviceUntil([&] { return channel.find("jwt") != nullptr; }));
}

TEST_F(DemoChannelTest, IdleChannelIsClosed) {
    start({"--channel-idle", "1"});
    LwsChannel channel(service);
    ASSERT_TRUE(channel.serviceUntil([&] { return channel.received.size() >= 2 || channel.failed; }));
    // The client stays silent, so the one-second idle limit runs out well within the ten-second
    // wait.
    EXPECT_TRUE(channel.serviceUntil([&] { return channel.closed || channel.failed; }));
    EXPECT_NE(service.log().find("idle for 1 s; closing it"), std::string::npos) << service.log();
}

TEST_F(DemoChannelTest, ChannelDropFaults) {
    start({"--control", "--fault", "/api/v1/public/websocket=1*drop:1"});
    {
        // The first channel meets the startup fault and is cut after a single message, where an
        // undisturbed one gets two.
        LwsChannel dropped(service);
        ASSERT_TRUE(dropped.serviceUntil([&] { return dropped.closed || dropped.failed; })) << service.log();
        EXPECT_EQ(dropped.received.size(), 1u);
    }
    LwsChannel channel(service);
    ASSERT_TRUE(channel.serviceUntil([&] { return channel.received.size() >= 2; }))
        << "the rule was for one channel";
    auto r =
        client->Post("/_demo/channel/drop", {{DemoServiceProcess::kControlHeader, service.controlToken()}},
                     "", "application/json");
    ASSERT_TRUE(r);
    // Exactly one, since the earlier channel has already ended and just the second is open.
    EXPECT_EQ(json::parse(r->body)["data"]["dropped"], 1);
    EXPECT_TRUE(channel.serviceUntil([&] { return channel.closed || channel.failed; }));
}

TEST_F(DemoChannelTest, RefusesOtherSubprotocols) {
    start({});
    // The upgrade is written by hand over plain HTTPS because LwsChannel offers quorvex. The other
    // headers form an ordinary version 13 handshake, which leaves the subprotocol as the reason
    // for the 400.
    httplib::Headers headers = {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Protocol", "chat"}};
    auto r = client->Get("/api/v1/public/websocket", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}
