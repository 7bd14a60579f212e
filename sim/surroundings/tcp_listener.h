// SPDX-License-Identifier: Apache-2.0
// A TCP server's listening socket, for the servers that a run offers to outside programs
// (USB/IP, the debugger's): non-blocking, on an IPv4 or IPv6 address, port 0 for a free one.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace sim {

struct TcpListener {
    int fd = -1;
    std::string address; // where it listens, as "127.0.0.1:3240" or "[::1]:3240"
};

// Throws std::system_error naming `who` when it cannot listen.
TcpListener listen_tcp(const std::string &address, uint16_t port, const std::string &who);

// A peer as "127.0.0.1:50000" or "[::1]:50000".
std::string endpoint_of(const sockaddr_storage &sa);

} // namespace sim
