// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sim {

// The text is tried as IPv4, then as IPv6, and whichever parses fixes the family and length used
// for the socket and bind. Host names are not resolved. The caller owns the returned descriptor.
TcpListener listen_tcp(const std::string &address, uint16_t port, const std::string &who) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    auto &a4 = reinterpret_cast<sockaddr_in &>(sa);
    auto &a6 = reinterpret_cast<sockaddr_in6 &>(sa);
    if (inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        len = sizeof a4;
    } else if (inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        len = sizeof a6;
    } else {
        throw std::system_error(EINVAL, std::generic_category(), who + ": not an IP address: " + address);
    }
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), who + ": socket");
    int one = 1;
    // Lets a restarted run bind the port while connections of the previous one linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 || ::listen(fd, 8) != 0) {
        // Saved first, since close may overwrite errno before the exception is built.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), who + ": listen on " + address);
    }
    // The kernel filled in the real port if 0 was asked for, so the address is read back; len goes
    // in as the room available.
    len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return {fd, endpoint_of(sa)};
}

// Any family but AF_INET6 is read as IPv4.
std::string endpoint_of(const sockaddr_storage &sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (sa.ss_family == AF_INET6) {
        auto &a = reinterpret_cast<const sockaddr_in6 &>(sa);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        // The brackets keep the address's own colons apart from the port's.
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    auto &a = reinterpret_cast<const sockaddr_in &>(sa);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

} // namespace sim
