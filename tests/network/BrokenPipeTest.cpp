// A request cancelled while the answer is arriving: the connection is shut
// down under the library, whose closing TLS alert then goes into a socket
// that can no longer be written. TLS writes go through plain write(), so with
// SIGPIPE at its default action that kills the process; the program ignores
// the signal at start-up and the request ends as cancelled. Each case runs in
// a child process whose SIGPIPE starts at its default action, against a
// server in a process of its own.
#include "network/CancellationScope.h"
#include "network/HttpClient.h"
#include "platform/Platform.h"
#include "support/HostileServerProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using testsupport::HostileServerProcess;

[[noreturn]] void cancelWhileReceiving(const HostileServerProcess& server, bool ignoreSignal) {
    std::signal(SIGPIPE, SIG_DFL);
    if (ignoreSignal) {
        ignoreBrokenPipeSignal();
    }
    network::HttpClient client(server.baseUrl());
    client.setTestOptions({server.caFile(), std::chrono::seconds(5), std::chrono::seconds(5)});
    network::CancellationScope scope;
    const std::size_t requestsBefore = server.lines("REQUEST ").size();
    std::thread canceller([&] {
        server.waitForLines("REQUEST ", requestsBefore + 1);
        scope.cancel();
    });
    api::ApiEnvelope<nlohmann::json> result;
    {
        const network::CancellationScope::Binding binding(scope);
        result = client.makeRequest<nlohmann::json>("GET", "/slow", {}, {});
    }
    canceller.join();
    std::_Exit(result.error && result.error->message == "Request cancelled" ? 0 : 1);
}

TEST(BrokenPipeTest, CancelledRequestEndsTheProcessUnlessSigpipeIsIgnored) {
    // The child is forked with the server already running: a child that
    // started a server of its own would leave it holding the death test's
    // pipe open.
    GTEST_FLAG_SET(death_test_style, "fast");
    HostileServerProcess server;
    ASSERT_TRUE(server.start({{"/slow", "drip,interval_ms=50,from=body,bytes=100000"}}))
        << server.lastError();

    EXPECT_EXIT(cancelWhileReceiving(server, false), testing::KilledBySignal(SIGPIPE), "");
    EXPECT_EXIT(cancelWhileReceiving(server, true), testing::ExitedWithCode(0), "");
}

}  // namespace
