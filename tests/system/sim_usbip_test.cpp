// SPDX-License-Identifier: Apache-2.0
// h7boot-sim --usbip as a user meets it: where it listens, what it says of a client that
// breaks the protocol (one line on standard error each, the board going on), and a port it
// cannot have. The protocol itself is tested in tests/usbip_test.cpp, the whole route with a
// Linux kernel in tests/vm/.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "system/sim_process.h"

using namespace h7sys;

namespace {

// h7boot-sim with its standard error in a file.
struct UsbipSim {
    TempDir dir;
    std::string errors = dir.file("stderr");
    Process sim;
    std::string address;

    explicit UsbipSim(const std::string &listen)
        : sim("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>" + errors, sim_program(), "--usbip", listen}) {
        if (auto l = sim.wait_line("usbip ", 10s)) address = l->substr(6);
    }
    uint16_t port() const { return uint16_t(std::stoi(address.substr(address.rfind(':') + 1))); }
    std::vector<std::string> error_lines() {
        std::ifstream f(errors);
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);)
            if (l.find("usbip") != std::string::npos && l.find("exported") == std::string::npos) out.push_back(l);
        return out;
    }
};

// Sends bytes on a fresh connection and reads until the server closes it; what came.
std::string exchange(uint16_t port, const std::string &request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    }
    close(fd);
    return reply;
}

} // namespace

TEST(SimUsbip, EachRefusalIsOneLineOnStandardErrorAndTheBoardGoesOn) {
    UsbipSim s("0");
    ASSERT_EQ(s.address.rfind("127.0.0.1:", 0), 0u) << s.address; // loopback unless told
    ASSERT_TRUE(s.sim.wait_line("ready", 10s));
    exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
    exchange(s.port(), std::string("\x01\x11\x80\x07\0\0\0\0", 8)); // unknown request
    // The device list still comes (once the board's USB device is on the bus).
    std::string list;
    for (int i = 0; i < 50 && list.size() < 12 + 312; ++i) {
        list = exchange(s.port(), std::string("\x01\x11\x80\x05\0\0\0\0", 8));
        if (list.size() < 12 + 312) usleep(100000);
    }
    EXPECT_EQ(list.size(), 8u + 4 + 312 + 2 * 4);
    s.sim.signal(SIGTERM);
    EXPECT_EQ(s.sim.wait_exit(10s), 0);
    auto lines = s.error_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("not a USB/IP request"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("unknown request 0x8007"), std::string::npos) << lines[1];
}

TEST(SimUsbip, ListensOnAnIpv6AddressInBrackets) {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool ipv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(probe);
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here";
    UsbipSim s("[::1]:0");
    EXPECT_EQ(s.address.rfind("[::1]:", 0), 0u) << s.address;
    EXPECT_TRUE(s.sim.wait_line("ready", 10s));
}

TEST(SimUsbip, APortThatIsTakenIsASetUpFailure) {
    UsbipSim first("0");
    ASSERT_FALSE(first.address.empty());
    UsbipSim second(first.address);
    EXPECT_EQ(second.sim.wait_exit(10s), 1);
    EXPECT_FALSE(second.sim.has_line("ready"));
    std::ifstream f(second.errors);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("usbip: listen on 127.0.0.1"), std::string::npos) << text.str();
}
