// The demo service against a plain HTTPS client that trusts its CA: the
// envelopes, paging and search, every catalogue route, images and files,
// the sign-in paths, the private endpoints and the fault switches.
#include "support/DemoServiceProcess.h"

#include <SDL3/SDL.h>
#include <SDL3_image/SDL_image.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using nlohmann::json;

namespace {

// Builds the client that the tests share through the fixture. It verifies the service's
// certificate against the service's own CA file, so a certificate fault shows as a failed request.
// The port is read here, which means the service has to be started first and a restart needs a new
// client. With keep-alive on, consecutive requests reuse one connection, and that connection has
// to be dropped before the service is stopped.
std::unique_ptr<httplib::SSLClient> clientFor(const DemoServiceProcess& service) {
    auto c = std::make_unique<httplib::SSLClient>("localhost", service.port());
    c->set_ca_cert_path(service.caFile().c_str());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    c->set_keep_alive(true);
    return c;
}

// Turns a result into JSON without throwing. A request that got no answer gives a null value, and
// a body that is not JSON gives a discarded one, because exceptions are switched off in the call.
// Indexing a non-const null yields null again, so a later comparison such as body["success"] with
// true fails as an ordinary expectation.
json parse(const httplib::Result& r) {
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
}

// Decodes base32 by collecting 5 bits per character and writing out a byte whenever 8 are there.
// The input has to be upper-case letters and the digits 2 to 7, with no padding or spaces, since
// nothing is checked or skipped. Example: "MY" gives 12 and 24, so the buffer is 12 * 32 + 24 =
// 408 with 10 bits; 408 >> 2 is 102, the letter f, and the 2 bits left over are dropped.
std::string base32Decode(const std::string& text) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Letters map to 0 to 25 and the digits follow on: '2' becomes 26 and '7' becomes 31.
        int v = (c >= 'A' && c <= 'Z') ? c - 'A' : c - '2' + 26;
        // The shift pushes old bits out at the top of the 32-bit buffer. Those have been written
        // out already: at most 7 bits are pending before a shift, so at most 12 matter after it.
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// RFC 6238 with HMAC-SHA1, six digits.
std::string totp(const std::string& base32Secret, int64_t unixTime) {
    // The secret is used in its decoded, binary form as the HMAC key. The caller passes the time,
    // so the code comes out right for the service only while the two clocks are in the same
    // 30-second step or within whatever tolerance the service grants.
    const std::string key = base32Decode(base32Secret);
    unsigned char counter[8];
    // The moving factor is the number of whole 30-second steps since the epoch: second 59 is in
    // step 1, second 60 in step 2.
    int64_t step = unixTime / 30;
    // The counter is hashed as 8 bytes, most significant first, so the loop fills the array from
    // its end while it shifts the step down. Step 1 becomes seven zero bytes and a 1. Another byte
    // order would give a different code.
    for (int i = 7; i >= 0; --i, step >>= 8) counter[i] = static_cast<unsigned char>(step & 0xFF);
    unsigned char mac[20];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, 8, mac, &length);
    // The low four bits of the last byte choose where the code is read from. They range from 0 to
    // 15, so the four bytes read end at index 18 at the latest, inside the 20 bytes of a SHA-1
    // digest.
    const int o = mac[19] & 0x0F;
    // Four bytes are joined big-endian with the top bit masked off, which keeps the value to 31
    // bits and the result independent of signed or unsigned arithmetic.
    const uint32_t v = ((mac[o] & 0x7Fu) << 24) | (mac[o + 1] << 16) | (mac[o + 2] << 8) | mac[o + 3];
    char text[8];
    // Leading zeros are part of the code: a remainder of 4711 has to be sent as "004711". Six
    // digits and the terminator take 7 of the 8 bytes.
    std::snprintf(text, sizeof text, "%06u", v % 1000000u);
    return text;
}

// Encodes to the form used inside tokens: the URL alphabet and no padding. The buffer has 4
// characters for each started group of 3 bytes, plus one because EVP_EncodeBlock also writes a
// terminating zero. For a 32-byte signature that is 4 * 11 + 1 = 45 bytes, of which 44 are text,
// and 43 remain once the single '=' is gone.
std::string base64Url(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // The return value does not count the terminating zero, so this cuts it off. Left in place, it
    // would stop the loop below from seeing the padding.
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // Swaps the two characters of the standard alphabet that differ in the URL one; the others are
    // the same in both.
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// A token signed with the service's own key, for claims it would not issue.
std::string forgeToken(const DemoServiceProcess& service, const json& claims,
                       const json& header = {{"alg", "HS256"}, {"typ", "JWT"}}) {
    // The key is read from the state folder of the running service for each token, so the service
    // has to be up and the test has to be able to read its files. The file holds the key as
    // hexadecimal text.
    std::ifstream in(service.stateFolder() + "/jwt.key");
    std::string hex;
    in >> hex;
    std::string key;
    // Takes two hex digits per byte. The bound i + 1 keeps substr from reading half a pair, so a
    // stray last digit would be ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // The signature covers this exact text, and the same string is sent, so the order in which
    // dump() writes the keys does not matter as long as it is not dumped a second time.
    const std::string input = base64Url(header.dump()) + "." + base64Url(claims.dump());
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    // The binary signature is encoded like the two parts before it. The length is passed
    // explicitly because the bytes may contain zeros.
    return input + "." + base64Url(std::string(reinterpret_cast<char*>(mac), length));
}

// Gives each test a service process of its own, started in SetUp and stopped in TearDown, so
// accounts, mails, faults and the service's clock start afresh. The tests talk to it through one
// client and the get, post and login helpers, which report a missing answer as a failure and still
// return something that can be compared. A test that needs other options stops the service and
// calls startWith again.
class DemoServiceTest : public ::testing::Test {
protected:
    // The control switch opens the /_demo endpoints that the fault and clock steps rely on. A
    // resend cooldown of one second is short enough to step over with a single clock advance of
    // 1100 ms.
    void SetUp() override { startWith({"--control", "--resend-cooldown", "1"}); }

    // Starts the service and connects a client to it. It returns void because the skip and assert
    // macros leave a function with a bare return. Called from SetUp, a skip or a failure keeps the
    // test body from running; called from a test body, it ends only this helper and the test goes
    // on.
    void startWith(const std::vector<std::string>& args) {
        if (!DemoServiceProcess::available())
            GTEST_SKIP() << "orbalune-demo is not built in this configuration";
        // The log or start-up error goes into the failure text, since the service is another
        // process and would otherwise leave no trace in the test's output.
        ASSERT_TRUE(service.start(args)) << service.lastError();
        // A fresh client each time, because after a restart the old one would still point at the
        // earlier port and connection.
        client = clientFor(service);
    }

    // Runs after a skipped or failed SetUp as well, hence the repeated check: with no executable
    // there is nothing to stop. The exit code and the last log line are checked here for the tests
    // of the fixture, so an unclean shutdown fails whichever test caused it.
    void TearDown() override {
        if (!DemoServiceProcess::available()) return;
        client.reset();  // an idle connection would hold the shutdown's close_notify up
        EXPECT_EQ(service.stop(), 0) << "the service did not shut down cleanly:\n" << service.log();
        EXPECT_NE(service.log().find("Stopped"), std::string::npos);
    }

    // Uses expectations instead of assertions because it returns a value. When no answer came, the
    // failure is recorded, the status is set to 0 and the result is a null value. The status
    // pointer is overwritten on each call, so one variable can serve a whole test. Requests that
    // are meant to break off go through the client directly, as this helper would count them as
    // failures.
    json get(const std::string& path, const httplib::Headers& headers = {}, int* status = nullptr) {
        auto r = client->Get(path, headers);
        EXPECT_TRUE(r) << path << ": " << httplib::to_string(r.error());
        if (status) *status = r ? r->status : 0;
        return parse(r);
    }

    // The counterpart of get for JSON bodies, with the same behaviour when no answer comes. The
    // last two parameters are in the opposite order to those of get: status first, then headers.
    json post(const std::string& path, const json& body, int* status = nullptr,
              const httplib::Headers& headers = {}) {
        auto r = client->Post(path, headers, body.dump(), "application/json");
        EXPECT_TRUE(r) << path << ": " << httplib::to_string(r.error());
        if (status) *status = r ? r->status : 0;
        return parse(r);
    }

    // The header that opens the control endpoints. The token is taken from the service at each
    // call, so it fits the process that is running now, including one started again in the middle
    // of a test.
    httplib::Headers control() const {
        return {{DemoServiceProcess::kControlHeader, service.controlToken()}};
    }

    // The first step of a sign-in. What comes back depends on the account: a token, a request for
    // a mailed or authenticator code, or a token with a gate. The caller looks at the data to tell
    // them apart.
    json login(const std::string& email, const std::string& password, int* status = nullptr) {
        return post("/api/v1/public/login/email", {{"email", email}, {"password", password}}, status);
    }

    // Every entry of the list, all pages.
    std::vector<json> allEntries() {
        // Reads exactly three pages, which is what 48 entries at the default 20 per page need: 20
        // + 20 + 8. A catalogue of more than 60 entries would need more pages here, and the tests
        // built on this list would otherwise miss the rest unnoticed.
        std::vector<json> out;
        for (int page = 1; page <= 3; ++page) {
            json body = get("/api/v1/public/games?page=" + std::to_string(page));
            for (const auto& g : body["data"]["games"]) out.push_back(g);
        }
        return out;
    }

    // Declared before the client, so on destruction the client goes first and its connection does
    // not outlive the process object.
    DemoServiceProcess service;
    std::unique_ptr<httplib::SSLClient> client;
};

// The path segments the client's readers take from a list item.
std::pair<std::string, std::string> ownerAndId(const json& item) {
    // Items come in several shapes, and a key may be there with a null value. Treating null like
    // absent keeps the get<std::string>() calls below from throwing.
    auto present = [&](const char* k) { return item.contains(k) && !item[k].is_null(); };
    std::string id =
        present("vanity_name") ? item["vanity_name"].get<std::string>() : item["id"].get<std::string>();
    // The name parts are chosen by preference: the vanity name before the id, then a non-empty
    // username before user_id, and user_id before owner_user_id.
    std::string user =
        present("user_id") ? item["user_id"].get<std::string>() : item["owner_user_id"].get<std::string>();
    if (present("username") && !item["username"].get<std::string>().empty()) user = item["username"];
    // Both parts are encoded here, so callers join them into a path as they are. A user called
    // "night owl" comes back as "night%20owl"; encoding it a second time would ask for a different
    // user.
    return {httplib::encode_path_component(user), httplib::encode_path_component(id)};
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
std::string imageNameOf(const std::string& url) { return url.substr(url.rfind('/') + 1); }

}  // namespace

// Checks both directions of certificate trust. The first client verifies but is not told about the
// service's CA, so its request has to fail before there is an HTTP answer. The second one trusts
// the CA and connects by address.
TEST_F(DemoServiceTest, OnlyClientsTrustingItsCaConnect) {
    httplib::SSLClient untrusting("localhost", service.port());
    untrusting.enable_server_certificate_verification(true);
    auto r = untrusting.Get("/api/v1/public/games");
    EXPECT_FALSE(r);

    httplib::SSLClient byAddress("127.0.0.1", service.port());
    byAddress.set_ca_cert_path(service.caFile().c_str());
    byAddress.enable_server_certificate_verification(true);
    auto ok = byAddress.Get("/api/v1/public/games");
    ASSERT_TRUE(ok) << httplib::to_string(ok.error());
    EXPECT_EQ(ok->status, 200);
}

// Checks the paging figures against a catalogue of 48 entries, 30 games and 18 assets. The page
// count is the total divided by the page size, rounded up: 48 by 7 gives 7 pages, the last with 6
// entries. A page past the end is a success with an empty list, and a search without results has 0
// pages, not 1.
TEST_F(DemoServiceTest, PagesCountTheWholeCatalogue) {
    struct Case {
        std::string query;
        int page, pageSize, total, totalPages;
        // The number of entries on the requested page, as opposed to the total over the pages.
        size_t count;
    } cases[] = {
        {"", 1, 20, 48, 3, 20},
        {"?page=2", 2, 20, 48, 3, 20},
        {"?page=3&page_size=20", 3, 20, 48, 3, 8},
        {"?page=4", 4, 20, 48, 3, 0},
        {"?page_size=7", 1, 7, 48, 7, 7},
        {"?type=game", 1, 20, 30, 2, 20},
        {"?type=asset&page=1&page_size=20", 1, 20, 18, 1, 18},
        {"?search=zzzz-nothing", 1, 20, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        json body = get("/api/v1/public/games" + c.query);
        ASSERT_EQ(body["success"], true);
        const json& d = body["data"];
        EXPECT_EQ(d["page"], c.page);
        EXPECT_EQ(d["page_size"], c.pageSize);
        EXPECT_EQ(d["total"], c.total);
        EXPECT_EQ(d["total_pages"], c.totalPages);
        EXPECT_EQ(d["games"].size(), c.count);
    }
    // Comparing counts alone would not notice an entry that is on two pages while another is on
    // none. Gathering the names in a set does, provided the 48 names differ from one another.
    std::set<std::string> names;
    for (const auto& g : allEntries()) names.insert(g["name"]);
    EXPECT_EQ(names.size(), 48u) << "pages overlap or miss entries";

    // Numbers outside the range, text in place of a number and an unknown type are refused with
    // 400 and an error object; they are not replaced by a default.
    for (const char* bad : {"?page=0", "?page=abc", "?page_size=0", "?page_size=101", "?type=demo"}) {
        int status = 0;
        json body = get(std::string("/api/v1/public/games") + bad, {}, &status);
        EXPECT_EQ(status, 400) << bad;
        EXPECT_EQ(body["success"], false) << bad;
        EXPECT_TRUE(body["error"]["code"].is_number() && body["error"]["message"].is_string()) << bad;
    }
}

// Checks that an answer's tag is stable for the same content, differs between answers and is
// honoured in conditional requests. Two plain requests per path come first, then each form of
// If-None-Match against the tag just learned.
TEST_F(DemoServiceTest, CatalogueAnswersCarryTagsAndAnswerConditionalRequestsWith304) {
    std::vector<std::string> paths = {"/api/v1/public/games", "/api/v1/public/games?page=2",
                                      "/api/v1/public/games?search=Moon&type=game"};
    {
        // An overview, a changelog and a user, named by the first page.
        json first = get("/api/v1/public/games");
        // Paths are taken from the listing, so the test keeps working when the first entry of the
        // catalogue changes.
        auto [user, id] = ownerAndId(first["data"]["games"][0]);
        paths.push_back("/api/v1/public/user/" + user + "/games/" + id);
        paths.push_back("/api/v1/public/user/" + user + "/games/" + id + "/changelog");
        paths.push_back("/api/v1/public/user/" + user);
    }
    std::set<std::string> tags;
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto first = client->Get(path);
        auto again = client->Get(path);
        ASSERT_TRUE(first && again);
        ASSERT_EQ(first->status, 200);
        const std::string tag = first->get_header_value("ETag");
        // 32 characters and the two quotation marks around them; the quotes are part of the tag.
        EXPECT_EQ(tag.size(), 34u);
        EXPECT_EQ(again->get_header_value("ETag"), tag);
        EXPECT_EQ(again->body, first->body);
        tags.insert(tag);

        // A match counts when the tag is sent as it is, marked weak, anywhere in a list, or
        // covered by the star. Another tag gives the full answer again, and so does the tag
        // without its quotes, since substr(1, 32) is not a valid entity tag.
        struct Case {
            std::string ifNoneMatch;
            int status;
        } cases[] = {{tag, 304}, {"W/" + tag, 304},  {"\"stale\", " + tag, 304},
                     {"*", 304}, {"\"stale\"", 200}, {tag.substr(1, 32), 200}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.ifNoneMatch);
            auto r = client->Get(path, {{"If-None-Match", c.ifNoneMatch}});
            ASSERT_TRUE(r) << httplib::to_string(r.error());
            EXPECT_EQ(r->status, c.status);
            // The tag is expected with a 304 too, so a client can keep using it. The body has to
            // be empty then, and complete with a 200.
            EXPECT_EQ(r->get_header_value("ETag"), tag);
            EXPECT_EQ(r->body, c.status == 304 ? "" : first->body);
        }
    }
    EXPECT_EQ(tags.size(), paths.size()) << "different answers share a tag";

    // What is not there has no tag, conditional or not.
    int status = 0;
    // A star matches whatever exists, so a lookup that fails must still end in 404 and not in 304.
    // The refused page number below checks the same for a bad request.
    auto missing = client->Get("/api/v1/public/user/nobody/games/nothing", {{"If-None-Match", "*"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->has_header("ETag"));
    get("/api/v1/public/games?page=0", {{"If-None-Match", "*"}}, &status);
    EXPECT_EQ(status, 400);
}

// The terms cover accented Latin, Cyrillic, Japanese and emoji, so case folding that handles ASCII
// alone would fail here. One case has its term in the description and not in the name, and the
// last one shows that type and search are combined: the term exists, but not among the assets.
TEST_F(DemoServiceTest, SearchIsCaseInsensitiveOverNameAndDescription) {
    struct Case {
        std::string search, type;
        std::string expectedName;  // one name that must be among the results
        bool none = false;
    } cases[] = {
        {"café", "", "Café Déjà Vu"},
        {"CAFÉ DÉJÀ", "", "Café Déjà Vu"},
        {"espresso", "", "Café Déjà Vu"},  // only in the description
        {"ROCKET", "game", "🚀 Rocket Garden"},
        {"夜の森", "", "夜の森 — Forest at Night"},
        {"СЕВЕРНОЕ", "", "Северное сияние"},
        {"🌸", "", "Sakura Sprint 🌸"},
        {"pixel", "asset", "Pixel Font Collection"},
        {"rocket", "asset", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search + " / " + c.type);
        // The terms are UTF-8 and have to be percent-encoded for the query string.
        std::string path = "/api/v1/public/games?search=" + httplib::encode_query_component(c.search);
        if (!c.type.empty()) path += "&type=" + c.type;
        json d = get(path)["data"];
        if (c.none) {
            EXPECT_EQ(d["total"], 0);
            continue;
        }
        // Looks for the name among the entries of the first page, so a term has to be narrow
        // enough for its entry to be within the first 20 results.
        bool found = false;
        for (const auto& g : d["games"]) {
            found = found || g["name"] == c.expectedName;
            if (!c.type.empty()) {
                // The kind is stored under either of two keys depending on the entry, so the
                // filter is checked on whichever one is filled.
                EXPECT_EQ(g.contains("type") && !g["type"].is_null() ? g["type"] : g["asset_type"], c.type);
            }
        }
        EXPECT_TRUE(found);
    }
}

// Walks the whole catalogue: each entry's overview, its changelog and the detail of each changelog
// item. Two things are checked on the way: that the links between the answers hold, and that the
// data contains the key variants listed at the end.
TEST_F(DemoServiceTest, EveryEntryOpensWithTheKeysTheReadersAccept) {
    std::set<std::string> keysSeen;
    // Gathers the keys of a value at any depth. The lambda receives itself as an argument because
    // it cannot name itself in its own body. Keys with a null value are left out, and a key with a
    // number gets a '#', so "id" with a text value and "id#" with a numeric one count as two
    // variants.
    auto collect = [&](const json& j, auto&& self) -> void {
        if (j.is_object()) {
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!it.value().is_null()) keysSeen.insert(it.key() + (it.value().is_number() ? "#" : ""));
                self(it.value(), self);
            }
        } else if (j.is_array()) {
            for (const auto& e : j) self(e, self);
        }
    };
    // Counters for traits that need to occur somewhere in the catalogue but not in each entry;
    // they are compared with their limits after the loop.
    int withGallery = 0, maxGallery = 0, changelogs = 0, unknownKinds = 0, unsized = 0;
    for (const auto& item : allEntries()) {
        collect(item, collect);
        const auto [user, id] = ownerAndId(item);
        SCOPED_TRACE(user + "/" + id);
        const std::string base = "/api/v1/public/user/" + user + "/games/" + id;
        json overview = get(base);
        ASSERT_EQ(overview["success"], true);
        collect(overview, collect);
        const json& o = overview["data"];
        ASSERT_TRUE(o["asset"].is_object());
        EXPECT_EQ(o["asset"]["name"], item["name"]);
        const int gallery = static_cast<int>(o["images"].size());
        withGallery += gallery > 0;
        maxGallery = std::max(maxGallery, gallery);
        // A file may state no size, either by leaving the key out or by setting it to null. Both
        // count, since a reader has to cope with both.
        for (const auto& f : o["files"]) unsized += !f.contains("size") || f["size"].is_null();

        json changelog = get(base + "/changelog");
        ASSERT_EQ(changelog["success"], true);
        ASSERT_TRUE(changelog["data"].is_array());
        for (const auto& entry : changelog["data"]) {
            ++changelogs;
            // The uid goes into the path encoded, as it may hold characters that a path segment
            // cannot carry.
            json detail = get(base + "/changelog/" + httplib::encode_path_component(entry["uid"]));
            ASSERT_EQ(detail["success"], true) << entry["uid"];
            collect(detail, collect);
            const json& d = detail["data"];
            // Two spellings of the same part are allowed, but one of them has to be there.
            EXPECT_TRUE(d.contains("header") || d.contains("changelog"));
            EXPECT_TRUE(d.contains("files") || d.contains("build_files"));
            for (const auto& i : d["items"]) {
                const std::string t = i["type"];
                // Adds one for a kind outside the four known ones. The total has to be above zero,
                // so that the readers meet a kind they do not know.
                unknownKinds += t != "added" && t != "changed" && t != "fixed" && t != "removed";
            }
        }
    }
    // These limits guard the variety of the demo data. If the catalogue is trimmed, a failure here
    // means that some case is no longer exercised, not that an answer is wrong.
    EXPECT_GT(withGallery, 10);
    EXPECT_LE(maxGallery, 9);
    EXPECT_GT(changelogs, 80);
    EXPECT_GT(unknownKinds, 0);
    EXPECT_GT(unsized, 0);
    // Each variant has to turn up at least once with a value. The plain names stand for values
    // that are not numbers, the ones with '#' for numbers.
    for (const char* key : {"vanity_name", "owner_user_id", "asset_type", "cover_image_url", "cdn_url",
                            "filename", "build_files", "changelog", "header", "uid", "id#", "build_id#",
                            "newest_build", "build", "demo_url", "created_at"}) {
        EXPECT_TRUE(keysSeen.count(key)) << "no answer uses " << key;
    }

    int status = 0;
    json missing = get("/api/v1/public/user/aurora/games/no-such-game", {}, &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(missing["success"], false);
    EXPECT_EQ(missing["error"]["code"], 4002);
    get("/api/v1/public/user/aurora/games/starfall-odyssey/changelog/no-such-entry", {}, &status);
    EXPECT_EQ(status, 404);
}

// The user name has a space in it, so the encoded path has to be decoded by the service before the
// lookup. The last check asks by id and has to arrive at the same user.
TEST_F(DemoServiceTest, PublicUserListsTheOwnersAssets) {
    json body = get("/api/v1/public/user/" + httplib::encode_path_component("night owl"));
    ASSERT_EQ(body["success"], true);
    const json& u = body["data"];
    EXPECT_EQ(u["username"], "night owl");
    for (const char* k : {"id", "display_name", "avatar"}) EXPECT_TRUE(u[k].is_string()) << k;
    EXPECT_GE(u["public_assets"].size(), 9u);
    EXPECT_EQ(get("/api/v1/public/user/u-1005")["data"]["username"], "night owl");
}

// Decodes one image per format instead of the whole catalogue, and compares its dimensions with
// those written in its name.
TEST_F(DemoServiceTest, ImagesDecodeInEveryFormatAtTheirNamedSize) {
    std::map<std::string, std::string> oneOfEach;  // extension -> image name
    for (const auto& item : allEntries()) {
        const auto [user, id] = ownerAndId(item);
        const json o = get("/api/v1/public/user/" + user + "/games/" + id)["data"];
        for (const auto& img : o["images"]) {
            const std::string name = imageNameOf(img["url"]);
            // emplace keeps the first image found for an extension and ignores later ones. The
            // "large" entry is assigned instead, so the last image of that size wins; either way
            // one image per key is downloaded.
            oneOfEach.emplace(name.substr(name.rfind('.') + 1), name);
            if (name.find("3840x2160") != std::string::npos) oneOfEach["large"] = name;
        }
        if (o["asset"]["cover_image"].is_string())
            oneOfEach.emplace("cover", imageNameOf(o["asset"]["cover_image"]));
    }
    // Without this check a format missing from the catalogue would simply not be tested, as the
    // loop below goes over what was found.
    for (const char* ext : {"png", "jpg", "gif", "bmp", "tga", "large"})
        EXPECT_TRUE(oneOfEach.count(ext)) << ext;

    // Reads width and height from the end of a name: "-256x256." gives 256 and 256. The dash in
    // front and the dot behind keep digits elsewhere in the name from matching.
    static const std::regex size(R"(-([0-9]+)x([0-9]+)\.)");
    for (const auto& [kind, name] : oneOfEach) {
        SCOPED_TRACE(name);
        auto r = client->Get("/images/" + name);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("image/", 0), 0u);
        // TGA has no signature: SDL_image needs its type named.
        const std::string type = name.substr(name.rfind('.') + 1);
        // The stream reads straight from the response body without copying it, so the response has
        // to outlive the decoding. Passing true to the loader makes it close the stream, on
        // failure as well.
        SDL_IOStream* io = SDL_IOFromConstMem(r->body.data(), r->body.size());
        SDL_Surface* surface = IMG_LoadTyped_IO(io, true, type == "tga" ? "TGA" : nullptr);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(name, m, size));
        EXPECT_EQ(surface->w, std::stoi(m[1]));
        EXPECT_EQ(surface->h, std::stoi(m[2]));
        SDL_DestroySurface(surface);
    }
    auto missing = client->Get("/images/not-in-the-catalogue-100x100.png");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(DemoServiceTest, BuildFilesDownloadWithTheirStatedSize) {
    const json o = get("/api/v1/public/user/aurora/games/starfall-odyssey")["data"];
    ASSERT_FALSE(o["files"].empty());
    for (const auto& f : o["files"]) {
        // The CDN address is preferred when it is a string; otherwise the plain one is used.
        const std::string url = f.contains("cdn_url") && f["cdn_url"].is_string() ? f["cdn_url"] : f["url"];
        // The search starts behind the scheme, so the first slash found is the one that ends the
        // host part. What follows is requested from the service under test, whatever host the
        // address names.
        const std::string path = url.substr(url.find('/', std::string("https://").size()));
        auto r = client->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200);
        // A file without a stated size is still downloaded, but has nothing to compare with.
        if (f["size"].is_number()) {
            EXPECT_EQ(static_cast<int64_t>(r->body.size()), f["size"].get<int64_t>());
        }
        EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    }
}

// Downloads resume: ranges with their Content-Range, 416 past the end, an
// ETag that If-Range must match, and a cut fault counted from the range.
TEST_F(DemoServiceTest, BuildFilesAnswerRangesAndCanBeCutOrStalled) {
    // Downloads one file whole as the reference, then asks for parts of it in the ways a resuming
    // client would, and last breaks off two transfers through fault rules and continues them.
    const json o = get("/api/v1/public/user/aurora/games/starfall-odyssey")["data"];
    std::string path;
    for (const auto& f : o["files"]) {
        // The file has to be large enough for the offsets used below: the furthest part starts at
        // byte 2500, and 4096 bytes leave something after it. A file of unknown size is passed
        // over.
        if (!f["size"].is_number() || f["size"].get<int64_t>() < 4096) continue;
        const std::string url = f.contains("cdn_url") && f["cdn_url"].is_string() ? f["cdn_url"] : f["url"];
        path = url.substr(url.find('/', std::string("https://").size()));
        break;
    }
    ASSERT_FALSE(path.empty());
    auto whole = client->Get(path);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    const std::string etag = whole->get_header_value("ETag");
    // A tag starting with a quote is a strong one. If-Range needs a strong tag, because bytes from
    // two downloads are joined.
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
    const std::string& bytes = whole->body;
    const std::string n = std::to_string(bytes.size());

    // The ranges are inclusive at both ends, hence the size minus one in the expected headers: for
    // a file of 5000 bytes, "bytes=-50" is answered with "bytes 4950-4999/5000". A start equal to
    // the size is already past the end and gives 416. An If-Range tag that does not match turns
    // the request into a plain download with 200 and the whole file.
    struct Case {
        std::string what;
        httplib::Headers headers;
        int status;
        std::string body, contentRange;
    } cases[] = {
        {"from an offset",
         {{"Range", "bytes=100-"}},
         206,
         bytes.substr(100),
         "bytes 100-" + std::to_string(bytes.size() - 1) + "/" + n},
        {"a slice", {{"Range", "bytes=0-99"}}, 206, bytes.substr(0, 100), "bytes 0-99/" + n},
        {"the last bytes",
         {{"Range", "bytes=-50"}},
         206,
         bytes.substr(bytes.size() - 50),
         "bytes " + std::to_string(bytes.size() - 50) + "-" + std::to_string(bytes.size() - 1) + "/" + n},
        {"past the end", {{"Range", "bytes=" + n + "-"}}, 416, "", "bytes */" + n},
        {"not a range", {{"Range", "bytes=x-"}}, 416, "", ""},
        {"If-Range with the ETag",
         {{"Range", "bytes=10-"}, {"If-Range", etag}},
         206,
         bytes.substr(10),
         "bytes 10-" + std::to_string(bytes.size() - 1) + "/" + n},
        {"If-Range with another ETag", {{"Range", "bytes=10-"}, {"If-Range", "\"older\""}}, 200, bytes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = client->Get(path, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // The body of a refused range is an error text and is left unchecked; Content-Range is
        // compared in each case, with an empty string meaning that the header is absent.
        if (c.status < 400) {
            EXPECT_TRUE(r->body == c.body) << r->body.size() << " bytes, not " << c.body.size();
            EXPECT_EQ(r->get_header_value("ETag"), etag);
        }
        EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange);
    }

    // Cut after 500 bytes of a range: those bytes arrive, then the connection breaks.
    ASSERT_EQ(post("/_demo/faults", {{"route", path}, {"kind", "truncate"}, {"bytes", 500}, {"times", 1}},
                   nullptr, control())["success"],
              true);
    // The bytes are gathered in a callback, because the result of a broken transfer is an error
    // and carries no body.
    std::string received;
    // The fault counts from the start of the range, so bytes 1000 to 1499 arrive. The next request
    // asks for 1500 onwards, which shows that the two pieces join without a gap and that the rule
    // was used up by one request.
    auto cut = client->Get(path, {{"Range", "bytes=1000-"}}, [&](const char* data, size_t length) {
        received.append(data, length);
        return true;
    });
    EXPECT_FALSE(cut);
    EXPECT_TRUE(received == bytes.substr(1000, 500)) << received.size() << " bytes";
    auto again = client->Get(path, {{"Range", "bytes=1500-"}, {"If-Range", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 206);
    EXPECT_TRUE(again->body == bytes.substr(1500));

    // A stall sends 500 bytes of the range and then nothing, until the client
    // gives up.
    ASSERT_EQ(post("/_demo/faults", {{"route", path}, {"kind", "stall"}, {"bytes", 500}, {"times", 1}},
                   nullptr, control())["success"],
              true);
    // A client of its own with a read timeout of one second, so the stall is over quickly and the
    // shared client keeps its 10 seconds.
    auto patient = clientFor(service);
    patient->set_read_timeout(std::chrono::seconds(1));
    std::string held;
    auto stalled = patient->Get(path, {{"Range", "bytes=2000-"}}, [&](const char* data, size_t length) {
        held.append(data, length);
        return true;
    });
    EXPECT_FALSE(stalled);
    EXPECT_TRUE(held == bytes.substr(2000, 500)) << held.size() << " bytes";
    // Continues where the stall stopped, 2000 + 500, over the shared client. It also shows that a
    // stalled request does not keep the service from answering others.
    auto after = client->Get(path, {{"Range", "bytes=2500-"}});
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->body == bytes.substr(2500));
}

// Covers the account that gets a token in a single step, and the answers to bad credentials. The
// unknown address is sent with a password that is right for another account, and its error object
// has to equal that of a wrong password, message included.
TEST_F(DemoServiceTest, DirectTokenAndWrongPassword) {
    int status = 0;
    json wrong = login("direct@orbalune.test", "not-the-password", &status);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(wrong["success"], false);
    EXPECT_FALSE(wrong["error"]["message"].get<std::string>().empty());
    json unknown = login("nobody@orbalune.test", "direct-demo-1", &status);
    EXPECT_EQ(unknown["error"], wrong["error"]) << "an unknown address must look like a wrong password";

    json ok = login("direct@orbalune.test", "direct-demo-1");
    ASSERT_EQ(ok["success"], true);
    const json& d = ok["data"];
    EXPECT_EQ(d["display_name"], "Dana Direct");
    EXPECT_TRUE(d["avatar"].is_string());
    EXPECT_FALSE(d.contains("gate"));
    // The token travels in a header of its own, not in Authorization. The settings that come back
    // show that it was accepted for this account.
    json settings = get("/api/v1/private/settings", {{"QUORVEX_GAMES", d["token"]}});
    ASSERT_EQ(settings["success"], true);
    EXPECT_EQ(settings["data"]["timezone"], "Europe/Berlin");
    EXPECT_EQ(settings["data"]["setup_completed"], true);

    // A missing field is a malformed request, answered 400, and not a failed sign-in with 401.
    json bad = post("/api/v1/public/login/email", {{"email", "direct@orbalune.test"}}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(bad["success"], false);
}

// Follows one account through the second step by mail: a code is sent, a resend is refused within
// the cooldown and allowed after it, the new code signs in and brings a device token, and that
// token then replaces the code. The number of mails is checked along the way, since a refused or
// skipped step must not send one.
TEST_F(DemoServiceTest, EmailedCodeThenDeviceTokenSkipsIt) {
    const std::string email = "code@orbalune.test";
    json first = login(email, "code-demo-1");
    ASSERT_EQ(first["success"], true);
    EXPECT_EQ(first["data"]["otp_required"], true);
    EXPECT_FALSE(first["data"].contains("token"));
    ASSERT_EQ(service.mailCount(email), 1u);

    int status = 0;
    // Sent right after the first mail, so the one-second cooldown is still running, provided the
    // steps in between take less than that.
    json early = post("/api/v1/public/login/resend", {{"email", email}}, &status);
    EXPECT_EQ(early["success"], false);
    EXPECT_NE(early["error"]["message"].get<std::string>().find("Wait"), std::string::npos);
    EXPECT_EQ(service.mailCount(email), 1u);

    json wrongCode = post("/api/v1/public/login/code", {{"email", email}, {"code", "000000x"}}, &status);
    EXPECT_EQ(wrongCode["success"], false);
    EXPECT_FALSE(wrongCode["error"]["message"].get<std::string>().empty());

    // The test cooldown is one second: the service's clock moves on past it.
    ASSERT_EQ(post("/_demo/clock", {{"advance_ms", 1100}}, nullptr, control())["success"], true);
    json again = post("/api/v1/public/login/resend", {{"email", email}});
    ASSERT_EQ(again["success"], true);
    ASSERT_EQ(service.mailCount(email), 2u);
    // Mails are numbered from 0 in the order they were sent: the first code is at 0, the resent
    // one at 1.
    const std::string stale = service.mailedCode(email, 0), fresh = service.mailedCode(email, 1);
    // The two codes may happen to be equal. The old one would then be accepted and used up, and
    // the real sign-in below would fail, so the check is left out in that case.
    if (stale != fresh) {
        EXPECT_EQ(post("/api/v1/public/login/code", {{"email", email}, {"code", stale}})["success"], false)
            << "a resent code replaces the earlier one";
    }
    json done = post("/api/v1/public/login/code", {{"email", email}, {"code", fresh}});
    ASSERT_EQ(done["success"], true) << done.dump();
    const std::string deviceToken = done["data"]["device_token"];
    EXPECT_FALSE(done["data"]["token"].get<std::string>().empty());
    EXPECT_EQ(post("/api/v1/public/login/code", {{"email", email}, {"code", fresh}})["success"], false)
        << "a code is used once";

    json skipped = post("/api/v1/public/login/email",
                        {{"email", email}, {"password", "code-demo-1"}, {"device_token", deviceToken}});
    ASSERT_EQ(skipped["success"], true);
    // The key may be absent when no code is needed, so a missing one is read as false.
    EXPECT_FALSE(skipped["data"].value("otp_required", false));
    EXPECT_FALSE(skipped["data"]["token"].get<std::string>().empty());
    EXPECT_EQ(service.mailCount(email), 2u);

    // A device token that is not recognised does not fail the sign-in; the service goes back to
    // asking for a code.
    json foreign =
        post("/api/v1/public/login/email",
             {{"email", email}, {"password", "code-demo-1"}, {"device_token", "not-a-device-token"}});
    EXPECT_EQ(foreign["data"]["otp_required"], true);

    // Nothing secret reached the log but the e-mailed codes on their own lines.
    std::stringstream lines(service.log());
    // Goes through the log line by line, so that the lines that carry mails can be passed over and
    // the offending line can be shown if a check fails.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("MAIL ", 0) == 0) continue;
        EXPECT_EQ(line.find("code-demo-1"), std::string::npos) << line;
        EXPECT_EQ(line.find(deviceToken), std::string::npos) << line;
        EXPECT_EQ(line.find(done["data"]["token"].get<std::string>()), std::string::npos) << line;
        EXPECT_EQ(line.find(fresh), std::string::npos) << line;
    }
}

// Takes the second step with each kind of code the account accepts: one computed from the shared
// secret, a recovery code and a mailed one. They go to the same endpoint, each with an enrollment
// token from a sign-in, and a successful verification ends that enrollment, so start() is called
// again after each.
TEST_F(DemoServiceTest, AuthenticatorRecoveryAndEmailedCodes) {
    const std::string email = "totp@orbalune.test", secret = "ORBALUNEDEMOTOTPSECRETKEY2345672";
    // Signs in with the password and returns the token that ties the following code to this
    // sign-in.
    auto start = [&] {
        json r = login(email, "totp-demo-1");
        EXPECT_EQ(r["data"]["totp_required"], true);
        return r["data"]["enrollment_token"].get<std::string>();
    };
    auto verify = [&](const std::string& enrollment, const std::string& code) {
        return post("/api/v1/public/oauth/totp", {{"enrollment_token", enrollment}, {"code", code}});
    };

    std::string enrollment = start();
    // The letter at the end means that this cannot equal a six-digit code by chance. The failure
    // leaves the enrollment usable, as the next line relies on it.
    EXPECT_EQ(verify(enrollment, "123456x")["success"], false);
    // Computed from this process's clock. That works because the test does not advance the
    // service's clock; after an advance the codes would belong to another time step.
    json done = verify(enrollment, totp(secret, std::time(nullptr)));
    ASSERT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["data"]["display_name"], "Tess Totp ✓");
    EXPECT_EQ(verify(enrollment, totp(secret, std::time(nullptr)))["success"], false)
        << "the enrollment is spent";

    enrollment = start();
    EXPECT_EQ(verify(enrollment, "ALPHA-RIVER-4821")["success"], true)
        << "recovery codes ignore case and dashes";
    enrollment = start();
    // The refused recovery code does not end the enrollment, so the second recovery code can be
    // tried on the same one.
    EXPECT_EQ(verify(enrollment, "alpha-river-4821")["success"], false) << "a recovery code is used once";
    EXPECT_EQ(verify(enrollment, "bravo-stone-7305")["success"], true);

    enrollment = start();
    json mailed = post("/api/v1/public/login/totp/email", {{"enrollment_token", enrollment}});
    ASSERT_EQ(mailed["success"], true);
    EXPECT_EQ(mailed["data"]["email"], email);
    int status = 0;
    // A second request at once falls within the mail cooldown and is refused, but the code already
    // mailed stays good, as the verification below shows.
    json early = post("/api/v1/public/login/totp/email", {{"enrollment_token", enrollment}}, &status);
    EXPECT_EQ(early["success"], false);
    EXPECT_FALSE(early["error"]["message"].get<std::string>().empty());
    EXPECT_EQ(verify(enrollment, service.mailedCode(email))["success"], true);

    EXPECT_EQ(post("/api/v1/public/login/totp/email", {{"enrollment_token", "bogus"}}, &status)["success"],
              false);
    EXPECT_EQ(status, 401);
}

// An account with a gate gets its token together with the gate's name, and keeps getting the gate
// until the portal form is finished. The form has two steps: the credentials bring a page with a
// ticket, and sending the ticket clears the gate. A new sign-in then shows that the change is
// stored on the account.
TEST_F(DemoServiceTest, GatesComeWithATokenUntilFinishedOnThePortal) {
    struct Case {
        std::string email, password, gate;
    } cases[] = {
        {"legal@orbalune.test", "legal-demo-1", "legal_required"},
        {"setup@orbalune.test", "setup-demo-1", "setup_required"},
        {"choice@orbalune.test", "choice-demo-1", "authenticator_choice_required"},
        {"gate@orbalune.test", "gate-demo-1", "region_review_required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        json r = login(c.email, c.password);
        ASSERT_EQ(r["success"], true);
        EXPECT_EQ(r["data"]["gate"], c.gate);
        EXPECT_FALSE(r["data"]["token"].get<std::string>().empty());

        auto page =
            client->Post("/account/finish", httplib::Params{{"email", c.email}, {"password", c.password}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        // The match refers to the text of the page and does not copy it, so the page has to stay
        // alive until the ticket has been sent.
        std::smatch m;
        static const std::regex ticket(R"re(name="ticket" value="([0-9a-f]+)")re");
        ASSERT_TRUE(std::regex_search(page->body, m, ticket)) << page->body;
        auto cleared = client->Post("/account/finish", httplib::Params{{"ticket", m[1]}});
        ASSERT_TRUE(cleared);
        EXPECT_EQ(cleared->status, 200);
        EXPECT_FALSE(login(c.email, c.password)["data"].contains("gate"));
    }
    auto wrong =
        client->Post("/account/finish", httplib::Params{{"email", "legal@orbalune.test"}, {"password", "x"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    auto plain = client->Get("/account/finish");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_NE(plain->body.find("<form"), std::string::npos);
}

// The portal's pages are used in a browser, on a phone too: no script (the
// policy forbids it), a viewport for small screens, and every field with a
// label and the hint a password manager looks for.
TEST_F(DemoServiceTest, PortalPagesWorkWithoutScriptAndTellPasswordManagersTheirFields) {
    // Each case holds a page that is requested while the table is being built, so the requests are
    // made in the order of the table before the first check runs. None of them sends a ticket, so
    // the account's gate stays in place.
    struct Case {
        const char* what;
        httplib::Result page;
        std::vector<std::string> fields;  // id, autocomplete hint
    } cases[] = {
        {"the finishing page",
         client->Get("/account/finish"),
         {"email", "username", "password", "current-password"}},
        {"a wrong password",
         client->Post("/account/finish",
                      httplib::Params{{"email", "legal@orbalune.test"}, {"password", "x"}}),
         {"email", "username", "password", "current-password"}},
        {"the gate step",
         client->Post("/account/finish",
                      httplib::Params{{"email", "legal@orbalune.test"}, {"password", "legal-demo-1"}}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.page);
        const std::string& html = c.page->body;
        EXPECT_EQ(html.find("<script"), std::string::npos);
        EXPECT_NE(c.page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
                  std::string::npos);
        EXPECT_NE(html.find("name=\"viewport\" content=\"width=device-width"), std::string::npos);
        EXPECT_NE(html.find("<button type=\"submit\">"), std::string::npos);
        // The fields are a flat list of pairs, so the loop advances by two; the gate step has an
        // empty list and is checked for the general rules alone.
        for (size_t i = 0; i + 1 < c.fields.size(); i += 2) {
            const std::string& id = c.fields[i];
            EXPECT_NE(html.find("<label for=\"" + id + "\">"), std::string::npos) << id;
            // The pattern expects id, then autocomplete, then required at the end of the tag, so
            // reordering the attributes in the page breaks the test. Excluding '>' keeps the match
            // inside one tag.
            EXPECT_TRUE(std::regex_search(html, std::regex("<input id=\"" + id + "\"[^>]* autocomplete=\"" +
                                                           c.fields[i + 1] + "\"[^>]* required>")))
                << id;
        }
    }
}

// Sends a series of unusable tokens to a reading and a writing endpoint. Both have to answer 401
// for each, and the reading one is checked for the same error code whatever the reason, so a
// client can treat them alike.
TEST_F(DemoServiceTest, PrivateEndpointsAnswer401WithAnErrorObject) {
    const std::string token = login("newbie@orbalune.test", "newbie-demo-1")["data"]["token"];
    std::string tampered = token;
    // Changes a character near the end, inside the signature. The last one is avoided because some
    // of its bits are unused and a change there might decode to the same bytes; the third from the
    // end counts in full.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    const int64_t now = std::time(nullptr);
    struct Case {
        std::string what;
        httplib::Headers headers;
    } cases[] = {
        {"missing", {}},
        {"empty", {{"QUORVEX_GAMES", ""}}},
        {"malformed", {{"QUORVEX_GAMES", "not-a-token"}}},
        {"tampered", {{"QUORVEX_GAMES", tampered}}},
        {"unsigned",
         {{"QUORVEX_GAMES", base64Url(R"({"alg":"none"})") + "." +
                                base64Url(json{{"sub", "user-2008"}, {"exp", now + 600}}.dump()) + "."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        json body = get("/api/v1/private/settings", c.headers, &status);
        EXPECT_EQ(status, 401);
        EXPECT_EQ(body["success"], false);
        EXPECT_EQ(body["error"]["code"], 4001);
        EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
        // The time zone itself is valid, so a refusal can only be about the token.
        post("/api/v1/private/account/timezone", {{"timezone", "Europe/Oslo"}}, &status, c.headers);
        EXPECT_EQ(status, 401);
    }
}

// Only the tokens this service would issue: its signature over canonical
// base64url, its issuer, a subject, issued and valid by now, not expired.
TEST_F(DemoServiceTest, TokensAreCheckedStrictly) {
    const int64_t now = std::time(nullptr);
    // A set of claims that is accepted as it stands. Each case below changes one thing about it,
    // so a refusal can be put down to that change.
    const json good = {{"iss", "orbalune-demo"}, {"sub", "user-2008"}, {"iat", now}, {"exp", now + 600}};
    // Builds a token from the good claims with some replaced; a null value removes the claim
    // altogether. An empty object changes nothing, and that case expects 200: it shows that the
    // forging itself works and that the 401 answers do not come from a bad signature.
    auto with = [&](const json& changes) {
        json claims = good;
        for (auto& [key, value] : changes.items()) {
            if (value.is_null())
                claims.erase(key);
            else
                claims[key] = value;
        }
        return forgeToken(service, claims);
    };
    // The signature's 32 bytes take 43 characters, whose last two bits are
    // unused: a different last character that decodes to the same bytes.
    const std::string issued = login("newbie@orbalune.test", "newbie-demo-1")["data"]["token"];
    std::string trailingBits = issued;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Flips the lowest of the last character's six bits, one of the two unused ones: index 8, 'I',
    // becomes index 9, 'J', and a lenient decoder would see the same 32 bytes. The alphabet has to
    // be in base64url order for this to hold.
    trailingBits.back() = alphabet[alphabet.find(issued.back()) ^ 1];
    // The times show where tolerance ends: a token issued 5 seconds ahead is accepted, one issued
    // an hour ahead is not, and for the expiry even 5 seconds late is too late. The altered
    // encodings keep the signature's value or come close to it, so they test the strictness of the
    // decoding. A header with a crit list is refused, even with an empty list.
    struct Case {
        std::string what, token;
        int status;
    } cases[] = {
        {"as issued", issued, 200},
        {"forged with every claim", with(json::object()), 200},
        {"with nbf now", with({{"nbf", now}}), 200},
        {"issued a few seconds ahead (clock skew)", with({{"iat", now + 5}}), 200},
        {"expired", with({{"exp", now - 5}}), 401},
        {"no exp", with({{"exp", nullptr}}), 401},
        {"no iss", with({{"iss", nullptr}}), 401},
        {"another issuer", with({{"iss", "someone-else"}}), 401},
        {"no iat", with({{"iat", nullptr}}), 401},
        {"issued in the future", with({{"iat", now + 3600}}), 401},
        {"not valid before the future", with({{"nbf", now + 3600}}), 401},
        {"nbf not a number", with({{"nbf", "now"}}), 401},
        {"empty subject", with({{"sub", ""}}), 401},
        {"other trailing bits", trailingBits, 401},
        {"padded", issued + "=", 401},
        {"standard base64 characters", issued.substr(0, issued.size() - 1) + "+", 401},
        {"a critical header extension it does not know",
         forgeToken(service, good,
                    {{"alg", "HS256"}, {"typ", "JWT"}, {"crit", json::array({"exp2"})}, {"exp2", 1}}),
         401},
        {"an empty crit list", forgeToken(service, good, {{"alg", "HS256"}, {"crit", json::array()}}), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        json body = get("/api/v1/private/settings", {{"QUORVEX_GAMES", c.token}}, &status);
        EXPECT_EQ(status, c.status) << body.dump();
        if (c.status == 401) {
            EXPECT_EQ(body["error"]["code"], 4001);
        }
    }
}

// Starts from an account without a time zone, for which the service suggests one. Bad names are
// refused before the good one is set, and the last request reads the value back separately, so it
// has to be stored and not just echoed.
TEST_F(DemoServiceTest, TimeZoneUpdateIsStoredOnTheAccount) {
    const std::string token = login("traveller@orbalune.test", "traveller-demo-1")["data"]["token"];
    const httplib::Headers auth = {{"QUORVEX_GAMES", token}};
    json before = get("/api/v1/private/settings", auth)["data"];
    EXPECT_TRUE(before["timezone"].is_null());
    EXPECT_EQ(before["suggested_timezone"], "Asia/Tokyo");

    int status = 0;
    // Names that look like a path, are empty or carry something after a real zone name are refused
    // in the same way as an unknown zone.
    for (const char* bad : {"Not/AZone", "../../etc/passwd", "", "Europe/Berlin; rm"}) {
        json r = post("/api/v1/private/account/timezone", {{"timezone", bad}}, &status, auth);
        EXPECT_EQ(status, 400) << bad;
        EXPECT_EQ(r["success"], false) << bad;
    }
    json set = post("/api/v1/private/account/timezone", {{"timezone", "America/Sao_Paulo"}}, &status, auth);
    EXPECT_EQ(set["data"]["timezone"], "America/Sao_Paulo");
    EXPECT_EQ(get("/api/v1/private/settings", auth)["data"]["timezone"], "America/Sao_Paulo");
}

// --- Guessing limits and the control token -------------------------------------

class DemoGuessingTest : public DemoServiceTest {
protected:
    // Replaces the options of the base fixture: a lockout of 60 seconds as the first period, and
    // the service's own default for the resend cooldown. The other helpers are used as they are.
    void SetUp() override { startWith({"--control", "--lockout", "60"}); }

    // Moves the service's clock forward through the control endpoint, so the tests step over
    // minutes without waiting. Zero sends no request. The assertion ends this helper alone, but
    // the failure is recorded for the test.
    void advance(int64_t seconds) {
        if (seconds == 0) return;
        json r = post("/_demo/clock", {{"advance_ms", seconds * 1000}}, nullptr, control());
        ASSERT_EQ(r["success"], true) << r.dump();
    }
};

TEST_F(DemoGuessingTest, WrongPasswordsCoolTheAccountDownForDoublingPeriods) {
    const std::string email = "direct@orbalune.test", right = "direct-demo-1", wrong = "guess";
    // Each step first advances the clock, then tries one password and states the expected status.
    struct Step {
        int64_t advanceSeconds;
        std::string password;
        int status;
    };
    // Five wrong tries are answered 401, and the fifth starts the cooldown, so the sixth request
    // gets 429 even with the right password. At 59 seconds it is still refused; one second later
    // it succeeds. Requests refused meanwhile do not prolong the period.
    std::vector<Step> steps(5, {0, wrong, 401});
    steps.insert(steps.end(), {
                                  {0, right, 429},  // cooling: not even the right one is checked
                                  {59, right, 429},
                                  {1, right, 200},  // over; the success resets the count
                              });
    // The success cleared the count, so five wrong tries are needed again. After 60 seconds
    // another wrong one is checked and answered 401, and it starts a period of 120 seconds: the
    // right password is refused 60 seconds later and accepted at 120.
    steps.insert(steps.end(), 5, {0, wrong, 401});
    steps.insert(steps.end(), {
                                  {0, wrong, 429},
                                  {60, wrong, 401},  // one more wrong one after the period...
                                  {60, right, 429},  // ...doubles it
                                  {60, right, 200},
                              });
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        advance(steps[i].advanceSeconds);
        // Posts directly instead of through login(), because the Retry-After header is needed as
        // well as the body.
        auto r =
            client->Post("/api/v1/public/login/email",
                         json{{"email", email}, {"password", steps[i].password}}.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, steps[i].status);
        const json body = json::parse(r->body, nullptr, false);
        EXPECT_EQ(body["success"], steps[i].status == 200);
        if (steps[i].status == 429) {
            EXPECT_EQ(body["error"]["code"], 4290);
            EXPECT_NE(body["error"]["message"].get<std::string>().find("Try again in"), std::string::npos);
            // A missing header is read as 0 and so fails the comparison.
            EXPECT_GT(std::stoi(r->get_header_value("Retry-After", "0")), 0);
        }
    }
    // The cooldown belongs to the account and not to the client's address: the wrong tries so far
    // came from the same address as this sign-in.
    EXPECT_EQ(login("newbie@orbalune.test", "newbie-demo-1")["success"], true)
        << "other accounts are untouched";
}

TEST_F(DemoGuessingTest, WrongPasswordsFromOneAddressCoolItDown) {
    // Twenty wrong ones spread over addresses that do not exist, and the
    // portal's forms count as well.
    int status = 0;
    // 18 wrong tries here and 2 on the portal make 20. They go to different accounts, and the one
    // named on the portal gets just two, below the five that would cool an account down, so the
    // refusal that follows has to come from the count for the address.
    for (int i = 0; i < 18; ++i) login("nobody" + std::to_string(i) + "@orbalune.test", "guess", &status);
    EXPECT_EQ(status, 401);
    for (int i = 0; i < 2; ++i) {
        auto page = client->Post("/account/finish",
                                 httplib::Params{{"email", "legal@orbalune.test"}, {"password", "guess"}});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 401);
    }
    // A right password for an account without a single wrong try: it is refused because of the
    // address.
    json cooled = login("newbie@orbalune.test", "newbie-demo-1", &status);
    EXPECT_EQ(status, 429);
    EXPECT_EQ(cooled["error"]["code"], 4290);
    // The portal refuses as well, with the right password and with a page instead of JSON.
    auto page = client->Post("/account/finish",
                             httplib::Params{{"email", "legal@orbalune.test"}, {"password", "legal-demo-1"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 429);
    EXPECT_NE(page->body.find("Too many failed sign-ins"), std::string::npos);
    advance(60);
    EXPECT_EQ(login("newbie@orbalune.test", "newbie-demo-1")["success"], true);
}

// The wrong tries of the second step belong to the account: a new sign-in
// with the password brings no fresh ones, nor a fresh code within the cooldown.
TEST_F(DemoGuessingTest, CodeAndAuthenticatorTriesLastAcrossSignIns) {
    // The two accounts differ in how the second step is sent and where the right code comes from.
    // An empty right code means that it is read from the latest mail at the time it is needed.
    struct Case {
        std::string email, password, right;
        // Gets the answer of the sign-in besides the code, since the authenticator step needs the
        // enrollment token from it; the mailed step ignores it.
        std::function<json(const json& login, const std::string& code)> verify;
    } cases[] = {
        {"code@orbalune.test", "code-demo-1", "",
         [&](const json&, const std::string& code) {
             return post("/api/v1/public/login/code", {{"email", "code@orbalune.test"}, {"code", code}});
         }},
        {"totp@orbalune.test", "totp-demo-1", "comet-field-1946",
         [&](const json& started, const std::string& code) {
             return post("/api/v1/public/oauth/totp",
                         {{"enrollment_token", started["data"]["enrollment_token"]}, {"code", code}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        // Each wrong code follows a new sign-in, so a count kept per sign-in would stay at one and
        // never reach the limit.
        for (int i = 0; i < 5; ++i) {
            json started = login(c.email, c.password);
            ASSERT_EQ(started["success"], true);
            json wrong = c.verify(started, "000000");
            EXPECT_EQ(wrong["error"]["code"], 4011) << i;
        }
        // Allows 0 as well as 1, because the authenticator account is sent no mail here.
        EXPECT_LE(service.mailCount(c.email), 1u)
            << "one code per cooldown, however often the password comes";
        // A sixth sign-in with the right code is still refused, with a code of its own, 4013, that
        // sets it apart from a wrong code, 4011.
        json started = login(c.email, c.password);
        const std::string right = c.right.empty() ? service.mailedCode(c.email) : c.right;
        json refused = c.verify(started, right);
        EXPECT_EQ(refused["error"]["code"], 4013) << refused.dump();
        // 60 seconds end the refusal and the mail cooldown together. The following sign-in
        // therefore sends a second mail, and its code is the one that counts.
        advance(60);
        started = login(c.email, c.password);
        if (c.right.empty()) {
            ASSERT_EQ(service.mailCount(c.email), 2u) << "a new code once the cooldown is over";
        }
        // The recovery code is the same one that was refused before, so a refusal during the
        // cooldown does not use it up.
        json done = c.verify(started, c.right.empty() ? service.mailedCode(c.email) : c.right);
        EXPECT_EQ(done["success"], true) << done.dump();
    }
}

TEST_F(DemoGuessingTest, OldAuthenticatorSignInsArePurged) {
    std::vector<std::string> enrollments;
    // Four sign-ins that are not completed, one more than an account may keep open, so the first
    // is pushed out when the fourth is made.
    for (int i = 0; i < 4; ++i)
        enrollments.push_back(login("totp@orbalune.test", "totp-demo-1")["data"]["enrollment_token"]);
    int status = 0;
    json oldest = post("/api/v1/public/oauth/totp",
                       {{"enrollment_token", enrollments[0]}, {"code", "alpha-river-4821"}}, &status);
    EXPECT_EQ(oldest["error"]["code"], 4014) << "an account keeps its newest three sign-ins";
    // The second oldest is still good. The recovery code was refused with the dropped enrollment
    // and works here, so that refusal did not spend it.
    EXPECT_EQ(post("/api/v1/public/oauth/totp",
                   {{"enrollment_token", enrollments[1]}, {"code", "alpha-river-4821"}})["success"],
              true);
    enrollments.push_back(login("totp@orbalune.test", "totp-demo-1")["data"]["enrollment_token"]);
    // Eleven minutes are past the ten-minute life of a sign-in. The answer has the same code,
    // 4014, as for one that was pushed out.
    advance(11 * 60);
    EXPECT_EQ(post("/api/v1/public/oauth/totp",
                   {{"enrollment_token", enrollments.back()}, {"code", "bravo-stone-7305"}},
                   &status)["error"]["code"],
              4014)
        << "sign-ins expire after ten minutes";
}

// Tries the control endpoints with missing, wrong and right tokens, then looks at how the token is
// kept: the mode of its file and its absence from the log, also when request headers are logged.
TEST_F(DemoServiceTest, ControlEndpointWantsTheToken) {
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no header", {}, 403},
        {"empty", {{DemoServiceProcess::kControlHeader, ""}}, 403},
        {"wrong", {{DemoServiceProcess::kControlHeader, std::string(64, 'a')}}, 403},
        {"one character short",
         {{DemoServiceProcess::kControlHeader, service.controlToken().substr(1)}},
         403},
        {"the token", control(), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One wrong token is as long as the right one and another is one character shorter, so
        // both content and length are covered. With the right token the calls take effect, but
        // there are no faults or channels here for them to disturb.
        for (const char* path : {"/_demo/faults/clear", "/_demo/reset", "/_demo/channel/drop"}) {
            int status = 0;
            json body = post(path, json::object(), &status, c.headers);
            EXPECT_EQ(status, c.status) << path;
            EXPECT_EQ(body["success"], c.status == 200);
        }
        int status = 0;
        get("/_demo/faults", c.headers, &status);
        EXPECT_EQ(status, c.status);
    }
    // Kept owner-only in the state folder; the log names the file, never the token.
    struct stat st {};
    ASSERT_EQ(::stat((service.stateFolder() + "/control.token").c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type, so readable and writable by the
    // owner and nothing else is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(service.controlToken().size(), 64u);
    EXPECT_NE(service.log().find("Control token: " + service.stateFolder() + "/control.token"),
              std::string::npos);
    EXPECT_EQ(service.log().find(service.controlToken()), std::string::npos);

    // Not even where the request headers are logged.
    client.reset();
    // A restart is needed because verbose logging is set on the command line. The token is asked
    // for again after it, so the checks below are about the process that is running.
    ASSERT_EQ(service.stop(), 0);
    startWith({"--control", "--verbose"});
    int status = 0;
    get("/_demo/faults", control(), &status);
    EXPECT_EQ(status, 200);
    EXPECT_NE(service.log().find("X-Demo-Control: [REDACTED]"), std::string::npos) << service.log();
    EXPECT_EQ(service.log().find(service.controlToken()), std::string::npos);
}

// --- Fault switches ---------------------------------------------------------

TEST_F(DemoServiceTest, FaultsFromTheControlEndpoint) {
    // Adds one rule and insists that it was taken, since a refused rule would make the next check
    // fail for a misleading reason. Most rules here are good for one request, so that they do not
    // reach into the following step.
    auto addFault = [&](const json& rule) {
        json r = post("/_demo/faults", rule, nullptr, control());
        ASSERT_EQ(r["success"], true) << r.dump();
    };
    // A given status and body, once.
    addFault({{"route", "/api/v1/public/games"},
              {"kind", "status"},
              {"status", 503},
              {"times", 1},
              {"body", R"({"success":false,"error":{"code":9,"message":"Down for tea"}})"}});
    int status = 0;
    json down = get("/api/v1/public/games", {}, &status);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(down["error"]["message"], "Down for tea");
    // The second request is answered normally, so the rule went away after its one use.
    EXPECT_EQ(get("/api/v1/public/games")["success"], true) << "the rule was for one request";

    // The default body of a status is the error envelope.
    addFault({{"route", "/api/v1/public/user/*"}, {"kind", "status"}, {"status", 500}, {"times", 1}});
    json fallback = get("/api/v1/public/user/aurora", {}, &status);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(fallback["error"]["code"], 5001);

    // Invalid JSON.
    addFault({{"route", "/api/v1/public/games"}, {"kind", "badjson"}, {"times", 1}});
    // Requested through the client directly: the status is 200 and the body unreadable, which the
    // parsing helper would hide in a discarded value.
    auto broken = client->Get("/api/v1/public/games");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 200);
    EXPECT_TRUE(json::parse(broken->body, nullptr, false).is_discarded());

    // Slow: the answer comes after the delay.
    addFault({{"route", "/api/v1/public/games"}, {"kind", "delay"}, {"delay_ms", 300}, {"times", 1}});
    // Measured around the whole request, so the time can be longer than the delay but not shorter.
    // The wait is real time and not the service's movable clock.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/api/v1/public/games")["success"], true);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

    // Closed without an answer.
    addFault({{"route", "/api/v1/public/games"}, {"kind", "close"}, {"times", 1}});
    // The client reports an error and no status, as the connection ended before an answer. The
    // next request has to open a new one.
    auto closed = client->Get("/api/v1/public/games");
    EXPECT_FALSE(closed);

    // An image cut short: the transfer breaks off, or the file is incomplete.
    const std::string image = "/images/g02-cover-960x540.png";
    auto whole = client->Get(image);
    ASSERT_TRUE(whole);
    addFault({{"route", image}, {"kind", "truncate"}, {"bytes", 1000}, {"times", 1}});
    auto cut = client->Get(image);
    // Depending on how the client sees the broken transfer, it gives an error or a shorter body;
    // both are accepted. The next kind differs in that the answer is complete in itself and just
    // holds fewer bytes.
    EXPECT_TRUE(!cut || cut->body.size() < whole->body.size());
    addFault({{"route", "/images/*"}, {"kind", "short"}, {"bytes", 1000}, {"times", 1}});
    auto shortened = client->Get(image);
    ASSERT_TRUE(shortened);
    EXPECT_EQ(shortened->body.size(), 1000u);
    SDL_Surface* surface =
        IMG_Load_IO(SDL_IOFromConstMem(shortened->body.data(), shortened->body.size()), true);
    EXPECT_EQ(surface, nullptr) << "a damaged image must not decode";
    if (surface) SDL_DestroySurface(surface);

    // Lasting rules until removed; the list shows them.
    addFault({{"route", "/api/v1/public/games"}, {"kind", "status"}, {"status", 502}});
    get("/api/v1/public/games", {}, &status);
    EXPECT_EQ(status, 502);
    get("/api/v1/public/games", {}, &status);
    EXPECT_EQ(status, 502);
    // A single rule is listed although many were added before: those with a count are gone once
    // they are used up.
    EXPECT_EQ(get("/_demo/faults", control())["data"].size(), 1u);
    auto cleared = client->Post("/_demo/faults/clear", control(), "", "application/json");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(get("/api/v1/public/games")["success"], true);

    // Malformed rules and numbers out of their range (far out of any
    // integer's, negative, fractional) are refused, and nothing is stored.
    const json refused[] = {
        {{"route", "games"}, {"kind", "status"}},
        {{"route", "/x"}, {"kind", "explode"}},
        {{"route", "/x"}, {"kind", "status"}, {"times", 1.3e94}},
        {{"route", "/x"}, {"kind", "status"}, {"times", -1e300}},
        {{"route", "/x"}, {"kind", "status"}, {"times", 0}},
        {{"route", "/x"}, {"kind", "status"}, {"times", 2.5}},
        {{"route", "/x"}, {"kind", "truncate"}, {"bytes", -1}},
        {{"route", "/x"}, {"kind", "truncate"}, {"bytes", 18446744073709551615ull}},
        {{"route", "/x"}, {"kind", "truncate"}, {"bytes", "12"}},
        {{"route", "/x"}, {"kind", "delay"}, {"delay_ms", 1e12}},
        {{"route", "/x"}, {"kind", "status"}, {"status", 4294967696.0}},
    };
    // Some of the numbers are chosen to look harmless once converted carelessly: 4294967696 is
    // 2^32 + 400, which cut to 32 bits would be the valid status 400, and 18446744073709551615
    // would turn into -1 as a signed 64-bit value.
    for (const json& rule : refused) {
        SCOPED_TRACE(rule.dump());
        const json answer = post("/_demo/faults", rule, &status, control());
        EXPECT_EQ(status, 400);
        EXPECT_EQ(answer["success"], false);
    }
    EXPECT_EQ(get("/_demo/faults", control())["data"].size(), 0u);
}

TEST_F(DemoServiceTest, FaultsFromTheCommandLine) {
    // Fault rules given at the start need a new process, so the one from SetUp is stopped first,
    // with its client dropped as in TearDown.
    client.reset();
    EXPECT_EQ(service.stop(), 0);
    startWith(
        {"--fault", "/api/v1/public/games=2*status:418:teapot", "--fault", "/api/v1/public/user/*=close"});
    // The rule reads route=count*kind:status:body, so exactly two requests get the 418 with that
    // text and the third is answered normally. The second rule has no count.
    for (int i = 0; i < 2; ++i) {
        auto r = client->Get("/api/v1/public/games");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 418);
        EXPECT_EQ(r->body, "teapot");
    }
    EXPECT_EQ(get("/api/v1/public/games")["success"], true);
    EXPECT_FALSE(client->Get("/api/v1/public/user/aurora"));

    // Without --control the control endpoint does not exist.
    auto control = client->Get("/_demo/faults");
    // The local variable hides the helper of the same name. The answer is 404 and not 403: without
    // the switch there is no such route, and no token would open it.
    ASSERT_TRUE(control);
    EXPECT_EQ(control->status, 404);
}

// Written without the fixture, as no running service is wanted: start() has to return false when
// the process refuses its arguments. The first case also checks that the reason given by the
// process reaches lastError().
TEST(DemoServiceCommandLine, RejectsBadFaultsAndExplainsItself) {
    if (!DemoServiceProcess::available()) GTEST_SKIP() << "orbalune-demo is not built in this configuration";
    DemoServiceProcess bad;
    EXPECT_FALSE(bad.start({"--fault", "/x=explode"}));
    EXPECT_NE(bad.lastError().find("unknown fault kind"), std::string::npos) << bad.lastError();
    DemoServiceProcess unknown;
    EXPECT_FALSE(unknown.start({"--no-such-option"}));
}

// Started the way a shell starts a background job, with SIGINT ignored: the
// service still stops cleanly on it.
TEST(DemoServiceCommandLine, StopsCleanlyOnSigintEvenWhenStartedIgnoringIt) {
    if (!DemoServiceProcess::available()) GTEST_SKIP() << "orbalune-demo is not built in this configuration";
    DemoServiceProcess service;
    // An ignored signal stays ignored in a child process across exec, so setting it in this
    // process just for the start gives the service the same beginning as a background job.
    auto previous = std::signal(SIGINT, SIG_IGN);
    const bool started = service.start();
    // Put back before the assertion, because a failed start would otherwise leave the whole test
    // program deaf to SIGINT.
    std::signal(SIGINT, previous);
    ASSERT_TRUE(started) << service.lastError();
    // Stops the service with SIGINT in place of the default signal. It exits with 0 only if it
    // installs its own handling in spite of the inherited setting.
    EXPECT_EQ(service.stop(SIGINT), 0) << service.log();
    EXPECT_NE(service.log().find("Stopped"), std::string::npos);
}
