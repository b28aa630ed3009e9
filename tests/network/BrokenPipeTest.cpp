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

#include <sys/wait.h>
#include <unistd.h>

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

// Runs the case in a forked child (the server already running, so the child
// holds nothing of it) and returns the child's wait status.
int statusOfChild(const HostileServerProcess& server, bool ignoreSignal) {
    const pid_t child = ::fork();
    if (child == 0) {
        cancelWhileReceiving(server, ignoreSignal);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(BrokenPipeTest, CancelledRequestEndsTheProcessUnlessSigpipeIsIgnored) {
    HostileServerProcess server;
    ASSERT_TRUE(server.start({{"/slow", "drip,interval_ms=50,from=body,bytes=100000"}}))
        << server.lastError();

    // Whether the closing alert meets the shut socket depends on where the
    // library is when the cancel comes: of a few tries, one is killed.
    bool killed = false;
    for (int attempt = 0; attempt < 10 && !killed; ++attempt) {
        const int status = statusOfChild(server, false);
        killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
    }
    EXPECT_TRUE(killed) << "no try was killed by SIGPIPE: the case no longer shows the hazard";

    for (int attempt = 0; attempt < 3; ++attempt) {
        const int status = statusOfChild(server, true);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

}  // namespace
