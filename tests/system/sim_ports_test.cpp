// SPDX-License-Identifier: Apache-2.0
// h7boot-sim's ports as a serial program finds them: each of the four answers the protocol,
// the terminals can be closed and reopened, the UARTs keep their line rate and hand on a
// reply whole, links and signals end cleanly, and a bad command line is refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "system/sim_line.h"
#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;
namespace fs = std::filesystem;

namespace {
// From power-on until a port answers: the USB detach pause, then enumeration for USB.
constexpr auto startup = 20s;
} // namespace

class EveryPort : public testing::TestWithParam<const char *> {};

TEST_P(EveryPort, AnswersSyncAndDeviceInformation) {
    SimBoard sim({});
    ASSERT_TRUE(sim.ready());
    Line line(sim.port(GetParam()));
    ASSERT_TRUE(sync(line, startup));
    EXPECT_EQ(hex(line.ask({0x22, 0x01, EOC}, 6, 1s)), "05 00 00 00 12 10");
}

INSTANTIATE_TEST_SUITE_P(Sim, EveryPort, testing::Values("usb", "uart7", "uart5", "usart3"));

TEST(SimPorts, TraceShowsTheLineRatesAndTheLockedPort) {
    SimBoard sim({"--trace", "ports", "--no-usb-host"});
    ASSERT_TRUE(sim.ready());
    for (const char *uart : {"uart7", "uart5", "usart3"})
        EXPECT_TRUE(sim.wait_line(std::string("baud ") + uart + " 115200 t=", startup)) << uart;
    // A boot command answers OK without locking: with nothing to start, the loop goes on.
    Line uart7(sim.port("uart7"));
    ASSERT_TRUE(command(uart7, {0x30, EOC}, 0, startup));
    Line uart5(sim.port("uart5"));
    ASSERT_TRUE(open_gate(uart5, startup));
    ASSERT_TRUE(sim.wait_line("lock uart5 t=", 1s));

    // Locked: the other ports are not read any more.
    EXPECT_EQ(hex(uart7.ask({0x21, EOC}, 2, 500ms)), "");

    // OP_SET_BAUD answers at the old rate, then the line runs at the new one, for a host
    // that follows.
    EXPECT_EQ(hex(uart5.ask({0x33, 0x00, 0xE1, 0x00, 0x00, EOC}, 2, 1s)), "12 10");
    EXPECT_TRUE(sim.wait_line("baud uart5 57600 t=", 1s));
    uart5.set_speed(B57600);
    EXPECT_EQ(hex(uart5.ask({0x21, EOC}, 2, 1s)), "12 10");
    EXPECT_FALSE(sim.has_line("lock uart7"));
}

TEST(SimPorts, ChipIdentityComesFromTheCommandLine) {
    SimBoard sim({"--idcode", "0x10016483", "--uid", "00112233445566778899AABB", "--no-usb-host"});
    ASSERT_TRUE(sim.ready());
    Line line(sim.port("usart3"));
    ASSERT_TRUE(sync(line, startup));
    EXPECT_EQ(hex(line.ask({0x2C, EOC}, 6, 1s)), "83 64 01 10 12 10");
    EXPECT_EQ(hex(line.ask({0x2B, 0, 0, 0, 0, EOC}, 6, 1s)), "00 11 22 33 12 10");
    EXPECT_EQ(hex(line.ask({0x2B, 8, 0, 0, 0, EOC}, 6, 1s)), "88 99 AA BB 12 10");
    bytes text;
    ASSERT_TRUE(command(line, {0x2E, EOC}, 4 + 15, 1s, &text));
    EXPECT_EQ(std::string(text.begin() + 4, text.end()), "STM32H73x/72x,Z");
}

TEST(SimPorts, UartBytesCrossAtTheLineRate) {
    SimBoard sim({"--no-usb-host"});
    ASSERT_TRUE(sim.ready());
    Line line(sim.port("usart3"));
    ASSERT_TRUE(sync(line, startup));
    // Reads of 252 bytes: 3 bytes out and 254 back each, 10 bits a byte at 115200. The
    // simulated clock may trail the wall clock by up to 100 ms when the host is busy.
    constexpr int reads = 20;
    const auto on_the_wire = std::chrono::microseconds(reads * 257 * 10 * 1000000LL / 115200);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i) ASSERT_TRUE(command(line, {0x28, 252, EOC}, 252, 2s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, on_the_wire - 100ms);
    EXPECT_LT(took, on_the_wire * 10) << "far slower than the line";
}

// A reply's frames come back to back: they reach the terminal together, so that a host that
// waits for the reply wakes once for it, not once a byte.
TEST(SimPorts, AReplyReachesTheTerminalInOnePiece) {
    SimBoard sim({"--no-usb-host"});
    ASSERT_TRUE(sim.ready());
    Line line(sim.port("uart7"));
    ASSERT_TRUE(sync(line, startup));
    for (int i = 0; i < 20; ++i) {
        line.send({0x21, EOC});
        pollfd p{line.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        uint8_t buf[64];
        EXPECT_EQ(::read(line.fd(), buf, sizeof buf), 2) << "reply " << i;
    }
}

TEST(SimPorts, ReopenedTerminalServesAndWhatNobodyHeardIsGone) {
    SimBoard sim({"--no-usb-host"});
    ASSERT_TRUE(sim.ready());
    const std::string path = sim.port("uart7");
    {
        Line line(path);
        ASSERT_TRUE(sync(line, startup));
        // The 254-byte answer takes 22 ms on the line: it comes when nobody listens, or
        // lies unread when the terminal closes.
        line.send({0x28, 252, EOC});
    }
    std::this_thread::sleep_for(300ms);
    Line again(path);
    EXPECT_EQ(hex(again.read(1, 300ms)), "") << "output to a closed terminal must be dropped";
    EXPECT_EQ(hex(again.ask({0x21, EOC}, 2, 1s)), "12 10");
    EXPECT_EQ(sim.wait_exit(0ms), std::nullopt);
}

TEST(SimPorts, LinksPointAtThePortsAndGoWithTheRun) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        const std::string links = dir.file("board");
        SimBoard sim({"--links", links, "--no-usb-host"});
        ASSERT_TRUE(sim.ready());
        for (const char *name : {"usb", "uart7", "uart5", "usart3"})
            EXPECT_EQ(fs::read_symlink(links + "/" + name).string(), sim.port(name)) << name;
        Line line(links + "/usart3");
        ASSERT_TRUE(sync(line, startup));
        sim.signal(sig);
        EXPECT_EQ(sim.wait_exit(5s), 0) << "signal " << sig;
        EXPECT_TRUE(fs::is_empty(links)) << "links left behind after signal " << sig;
    }
}

TEST(SimPorts, ABadCommandLineIsAUsageError) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bkp0", "0x1G"},
        {"--rsr", "-1"},
        {"--idcode", "0x123456789"},
        {"--uid", "00112233"},
        {"--uid", "00112233445566778899AABX"},
        {"--time", "quick"},
        {"--trace", "leds,colours"},
        {"--stop-after", "0"},
        {"--cut-after-flash-ops", "0"},
        {"--usbip", "1.2.3:3240"},
        {"--usbip", "::1:3240"}, // an IPv6 address goes in brackets
        {"--usbip", "70000"},
        {"--no-usb-host", "--usbip", "3240"},
        {"--no-such-option"},
    };
    for (const auto &args : cases) {
        SimBoard sim(args);
        EXPECT_EQ(sim.wait_exit(10s), 2) << args.front() << " " << args.back();
        EXPECT_FALSE(sim.has_line("ready")) << args.front() << " " << args.back();
    }
}

TEST(SimPorts, ABoardThatCannotBeSetUpIsStatusOne) {
    TempDir dir;
    write_file(dir.file("short.bin"), bytes(4096, 0xFF));
    write_file(dir.file("usb"), {});
    write_file(dir.file("text.elf"), bytes(64, 'x'));
    std::vector<std::vector<std::string>> cases = {
        {"--flash", dir.file("short.bin")},
        {"--flash", dir.file("none/board.bin")},
        {"--links", dir.path()}, // holds a file named like a port
        {"--usb-pcap", dir.file("none/usb.pcap")},
    };
    // The emulated run names its own image.
    if (!std::getenv("H7BOOT_FIRMWARE")) cases.push_back({"--firmware", dir.file("text.elf")});
    for (const auto &args : cases) {
        SimBoard sim(args);
        EXPECT_EQ(sim.wait_exit(10s), 1) << args.front() << " " << args.back();
        EXPECT_FALSE(sim.has_line("ready")) << args.front() << " " << args.back();
    }
    EXPECT_EQ(read_file(dir.file("short.bin")).size(), 4096u) << "a refused flash file must stay as it was";
}
