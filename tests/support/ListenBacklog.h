// The accept-queue length (backlog) of a listening TCP socket, as the kernel
// reports it over sock_diag netlink (what `ss -ltn` shows as Send-Q): the
// value the server passed to listen(), capped by net.core.somaxconn. Lets a
// test see what a server really listens with, whatever its build settings
// claim. Free functions; any thread.
#pragma once

#include <optional>

namespace testsupport {

// The backlog of the IPv4 socket listening on the loopback port; nullopt when
// there is none or the kernel does not answer.
std::optional<unsigned> listenBacklog(int port);

// net.core.somaxconn, the most any listen() gets; nullopt when unreadable.
std::optional<unsigned> largestListenBacklog();

}  // namespace testsupport
