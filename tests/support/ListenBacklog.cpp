/*
 * Asks the kernel over a netlink socket for its listening IPv4 TCP sockets and picks out the one
 * on the wanted port. The request is a dump, so the reply is a series of messages that may span
 * several reads. The system-wide limit comes separately from a file under /proc.
 */
#include "support/ListenBacklog.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace testsupport {

std::optional<unsigned> listenBacklog(int port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    // The states field is a bit mask with one bit per TCP state, so only listening sockets are
    // reported.
    query.request.idiag_states = 1u << TCP_LISTEN;
    // The port id stays zero, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned> found;
    if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
    alignas(nlmsghdr) char buffer[16384];
    for (bool done = false; !done;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            break;
        }
        auto length = static_cast<unsigned>(received);
        // One read can hold several messages; NLMSG_NEXT steps to the next and lowers length,
        // until NLMSG_OK finds no whole message left.
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            // Either type ends the dump, and neither carries a socket record, so this check must
            // come before the payload is read.
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // For a listening socket the "write queue" is the backlog it was given.
            if (ntohs(socketInfo->id.idiag_sport) == port) {
                found = socketInfo->idiag_wqueue;
            }
        }
    }
    ::close(fd);
    return found;
}

std::optional<unsigned> largestListenBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    unsigned value = 0;
    if (file >> value) {
        return value;
    }
    return std::nullopt;
}

}  // namespace testsupport
