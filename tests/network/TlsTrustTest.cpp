// What an HTTPS client set up by applyTlsTrust accepts: the test CA given as
// the extra bundle, and nothing that fails verification.
#include "network/TlsTrust.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

using testsupport::TestCertificates;
using testsupport::TestHttpsServer;

httplib::Result get(const std::string& host, int port, const std::string& bundle) {
    httplib::SSLClient client(host, port);
    network::applyTlsTrust(client, bundle);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    return client.Get("/ping");
}

TEST(TlsTrustTest, TrustsTheExtraBundleForLocalhostAndLoopbackAddress) {
    TestHttpsServer server;
    server.respond("GET", "/ping", TestHttpsServer::success("1"));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto result = get(host, server.port(), TestHttpsServer::caBundle());
        ASSERT_TRUE(result) << host << ": " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, 200);
    }
}

TEST(TlsTrustTest, RejectsWhatFailsVerification) {
    const auto& certificates = TestCertificates::shared();
    struct Case {
        const char* name;
        testsupport::CertificateFiles certificate;
        std::string bundle;
    };
    const Case cases[] = {
        {"another host name", certificates.otherHost(), certificates.caCertPath()},
        {"self-signed", certificates.selfSigned(), certificates.caCertPath()},
        {"CA not trusted", certificates.localhost(), ""},
        {"bundle missing", certificates.localhost(), certificates.directory() + "/missing.pem"},
    };
    for (const auto& c : cases) {
        TestHttpsServer server(c.certificate);
        auto result = get("localhost", server.port(), c.bundle);
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(server.requestCount(), 0u) << c.name;
    }
}

TEST(TlsTrustTest, ClientsShareTheStoreLoadedOncePerBundle) {
    const auto storeOf = [](httplib::SSLClient& client) {
        return SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(client.tls_context()));
    };
    httplib::SSLClient first("localhost", 1);
    httplib::SSLClient second("localhost", 1);
    httplib::SSLClient systemOnly("localhost", 1);
    network::applyTlsTrust(first, TestHttpsServer::caBundle());
    network::applyTlsTrust(second, TestHttpsServer::caBundle());
    network::applyTlsTrust(systemOnly, "");
    EXPECT_EQ(storeOf(first), storeOf(second));
    EXPECT_NE(storeOf(first), storeOf(systemOnly));
}

TEST(TlsTrustTest, APreloadedBundleIsReadBeforeTheFirstClient) {
    // A copy of the CA the first client never finds on disk: trusted only
    // when the preload read it.
    TempDir folder;
    const std::string bundle = (folder.path() / "preloaded-ca.pem").string();
    std::filesystem::copy_file(TestHttpsServer::caBundle(), bundle);
    network::preloadTlsTrust(bundle);
    std::filesystem::remove(bundle);

    TestHttpsServer server;
    server.respond("GET", "/ping", TestHttpsServer::success("1"));
    auto result = get("localhost", server.port(), bundle);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    // A bundle that cannot be read is not remembered: nothing to trust yet.
    network::preloadTlsTrust(folder.path().string() + "/missing.pem");
    EXPECT_FALSE(get("localhost", server.port(), folder.path().string() + "/missing.pem"));
}

// The name the library looks a CA up by in a certificate folder.
std::string hashedName(const std::string& caFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(caFile.c_str(), "r"), &std::fclose);
    std::unique_ptr<X509, void (*)(X509*)> ca(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                              &X509_free);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
    return name;
}

// With SSL_CERT_DIR naming a folder other than the build's, the first
// connections of many clients at once, sharing newly loaded stores: each
// trusts the CA found in that folder. (Those first connections once added the
// build's folder to the shared store, all at once from their threads; that
// race is too narrow to meet reliably here, AddressSanitizer saw it as lost
// entries now and then.)
TEST(TlsTrustTest, TrustsTheEnvironmentsCertificateFolderFromManyFirstConnectionsAtOnce) {
    TempDir folder;
    const std::string caFile = TestHttpsServer::caBundle();
    std::filesystem::copy_file(caFile, folder.path() / hashedName(caFile));
    // Bundles of this test's own, so their stores are loaded while the
    // variable is set: the CA again, and a certificate that vouches for
    // nothing, which leaves the folder as the only way to trust the server.
    const std::string bundle = (folder.path() / "bundle.pem").string();
    std::filesystem::copy_file(caFile, bundle);
    const std::string unrelated = (folder.path() / "unrelated.pem").string();
    std::filesystem::copy_file(testsupport::TestCertificates::shared().selfSigned().certPath, unrelated);
    const char* saved = std::getenv("SSL_CERT_DIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("SSL_CERT_DIR", folder.path().c_str(), 1);

    TestHttpsServer server;
    server.respond("GET", "/ping", TestHttpsServer::success("1"));
    constexpr int clients = 16;
    std::barrier start(clients);
    std::vector<int> statuses(clients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            httplib::SSLClient client("localhost", server.port());
            network::applyTlsTrust(client, i % 2 == 0 ? bundle : unrelated);
            client.set_connection_timeout(5, 0);
            client.set_read_timeout(5, 0);
            start.arrive_and_wait();
            auto result = client.Get("/ping");
            statuses[i] = result ? result->status : -1;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    if (saved != nullptr) {
        setenv("SSL_CERT_DIR", savedValue.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_DIR");
    }
    for (int i = 0; i < clients; ++i) {
        EXPECT_EQ(statuses[i], 200) << "client " << i;
    }
}

TEST(TlsTrustTest, ServerRecordsRequestsAndHoldsResponses) {
    TestHttpsServer server;
    testsupport::ScriptedResponse held = TestHttpsServer::success("{}");
    held.hold = true;
    server.respond("POST", "/held", held);

    httplib::SSLClient client("localhost", server.port());
    network::applyTlsTrust(client, TestHttpsServer::caBundle());
    httplib::Result result;
    std::thread caller([&] {
        result = client.Post("/held?x=1&y=%26", {{"X-Test", "1"}}, "{\"a\":1}", "application/json");
    });
    ASSERT_TRUE(server.waitForHeld(1));
    server.release();
    caller.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "{\"success\":true,\"data\":{}}");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/held?x=1&y=%26");
    EXPECT_EQ(requests[0].path, "/held");
    EXPECT_EQ(requests[0].header("x-test"), "1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

}  // namespace
