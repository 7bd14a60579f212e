// SPDX-License-Identifier: Apache-2.0
// What a user of h7boot-sim's ports sees besides the bytes: the usb and usb-gone event lines,
// the byte trace, the pins as a value-change dump that sigrok's UART decoder reads as it would
// a capture of the real board, and the status line on a terminal, which event lines never
// run into.
#include <gtest/gtest.h>

#include <termios.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "system/sim_line.h"
#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;

namespace {

constexpr uint8_t OP_SET_BAUD = 0x33, OP_BOOT = 0x30;

// The t= of an event line.
long time_of(const std::string &line) {
    auto at = line.rfind(" t=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 3));
}

std::string first_line(SimBoard &sim, const std::string &prefix) {
    for (const auto &l : sim.lines())
        if (l.rfind(prefix, 0) == 0) return l;
    return {};
}

// The bytes of the byte-trace lines of one port and direction ("host uart7"), run together:
// a line holds one millisecond's bytes.
std::string traced(SimBoard &sim, const std::string &who_port) {
    std::string all;
    for (const auto &l : sim.lines()) {
        if (l.rfind(who_port + " ", 0) != 0) continue;
        all += (all.empty() ? "" : " ") + l.substr(who_port.size() + 1, l.rfind(" t=") - who_port.size() - 1);
    }
    return all;
}

// A shell command run to its end; its standard output and error.
std::string run(const std::string &cmd) {
    Process p("/bin/sh", {"-c", cmd + " 2>&1"});
    p.wait_exit(60s);
    std::string out;
    for (const auto &l : p.lines()) out += l + "\n";
    return out;
}

// The bytes sigrok's UART decoder finds on one wire of the dump, at one rate.
std::string decode(const std::string &vcd, const std::string &wire, uint32_t baud) {
    std::string out = run("sigrok-cli -i '" + vcd + "' -P uart:baudrate=" + std::to_string(baud) + ":rx=" + wire +
                          " -A uart=rx-data");
    std::string hex_bytes;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("uart-1: ", 0) == 0) hex_bytes += (hex_bytes.empty() ? "" : " ") + l.substr(8);
    return hex_bytes;
}

} // namespace

TEST(SimObserve, UsbLinesFrameTheHostAndTheByteTraceShowsBothWays) {
    TempDir dir;
    const bytes image = startable_image(1024, 8);
    write_file(dir.file("flash.bin"), flash_with(image));
    SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001", "--trace", "bytes"});
    ASSERT_TRUE(sim.ready());
    auto usb = sim.wait_line("usb ", 5s);
    ASSERT_TRUE(usb);
    Line line(sim.port("usb"));
    ASSERT_TRUE(sync(line, 5s));
    EXPECT_EQ(hex(line.ask({OP_BOOT, EOC}, 2, 5s)), "12 10");
    ASSERT_TRUE(sim.wait_line("usb-gone", 5s)); // the firmware stops the controller to leave
    ASSERT_TRUE(sim.wait_line("handoff", 5s));
    EXPECT_EQ(sim.wait_exit(5s), 0);

    // The virtual host configures the device once the one-second detach pause is over.
    EXPECT_GE(time_of(*usb), 1000);
    EXPECT_LT(time_of(*usb), 2000);
    std::string sent = first_line(sim, "host usb 21 20"), answered = first_line(sim, "board usb 12 10");
    ASSERT_FALSE(sent.empty());
    ASSERT_FALSE(answered.empty());
    EXPECT_GE(time_of(sent), time_of(*usb));
    EXPECT_GE(time_of(answered), time_of(sent));
    EXPECT_FALSE(first_line(sim, "host usb 30 20").empty());
    EXPECT_TRUE(sim.has_line("board uart") == false) << "nothing crossed the UARTs";
}

TEST(SimObserve, TheValueChangeDumpDecodesAsTheBytesThatCrossedTheUart) {
    TempDir dir;
    const std::string vcd = dir.file("board.vcd");
    SimBoard sim({"--vcd", vcd, "--stop-after", "2.2", "--trace", "bytes"});
    ASSERT_TRUE(sim.ready());
    Line line(sim.port("uart7"));
    ASSERT_TRUE(open_gate(line, 5s));
    ASSERT_TRUE(command(line, {OP_SET_BAUD, 0x00, 0x10, 0x0E, 0x00, EOC}, 0, 1s)); // 921600
    std::this_thread::sleep_for(50ms); // the board moves to the new rate 5 ms after its reply
    line.set_speed(B921600);
    ASSERT_TRUE(command(line, {0x21, EOC}, 0, 1s));
    EXPECT_EQ(sim.wait_exit(10s), 0);

    // At 115200: the syncs up to the first answer, the device-information queries, the
    // set-baud command, and the answers; the sync answer and the set-baud answer among them.
    std::string host_slow = decode(vcd, "UART7_RX", 115200), board_slow = decode(vcd, "UART7_TX", 115200);
    EXPECT_NE(host_slow.find("22 04 20 33 00 10 0E 00 20"), std::string::npos) << host_slow;
    EXPECT_EQ(board_slow.rfind("12 10 ", 0), 0u) << board_slow;
    EXPECT_NE(board_slow.find("00 00 1E 00 12 10 12 10"), std::string::npos) << board_slow;
    // At 921600: the last sync and its answer, at the end of the capture.
    std::string host_fast = decode(vcd, "UART7_RX", 921600), board_fast = decode(vcd, "UART7_TX", 921600);
    EXPECT_EQ(host_fast.substr(host_fast.size() - 5), "21 20") << host_fast;
    EXPECT_EQ(board_fast.substr(board_fast.size() - 5), "12 10") << board_fast;

    // The same bytes in the byte trace; the other pins in the dump.
    EXPECT_NE(traced(sim, "host uart7").find("33 00 10 0E 00 20 21 20"), std::string::npos);
    // What the board sent before the change of rate is what the decoder found at the old one.
    std::string board = traced(sim, "board uart7");
    ASSERT_GT(board.size(), 6u);
    EXPECT_EQ(board.substr(board.size() - 6), " 12 10");
    EXPECT_EQ(board_slow.rfind(board.substr(0, board.size() - 6), 0), 0u) << board << " | " << board_slow;
    std::ifstream f(vcd);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    for (const char *wire : {"PD10", "PD11", "UART5_TX", "USART3_RX", "USB_DP_PULLUP"})
        EXPECT_NE(text.find(std::string(" ") + wire + " $end"), std::string::npos) << wire;
    // The pull-up comes on as the one-second detach pause ends (units of 100 ns).
    double pullup_s = -1, stamp = 0;
    std::istringstream dump(text.substr(text.find("$enddefinitions")));
    for (std::string l; pullup_s < 0 && std::getline(dump, l);) {
        if (l[0] == '#') stamp = std::stod(l.substr(1)) * 1e-7;
        if (l == "1)") pullup_s = stamp; // USB_DP_PULLUP is the ninth wire
    }
    EXPECT_GT(pullup_s, 0.99);
    EXPECT_LT(pullup_s, 1.2);
}

// A host whose end of the line runs at another rate than the UART gets nothing through, as on
// a real line: at 9600 its sync reaches the board as a run of framing errors.
TEST(SimObserve, AHostAtAnotherRateIsNotUnderstood) {
    SimBoard sim({"--trace", "bytes"});
    ASSERT_TRUE(sim.ready());
    Line line(sim.port("uart7"));
    line.set_speed(B9600);
    EXPECT_FALSE(sync(line, 2s));
    EXPECT_NE(traced(sim, "host uart7").find("00 00 00 00 00"), std::string::npos) << traced(sim, "host uart7");
    line.set_speed(B115200);
    EXPECT_TRUE(sync(line, 2s));
}

// On a terminal (standard output and error both on it, as in a plain shell), event lines take
// the status line's place and the status line is drawn again below them.
TEST(SimObserve, EventLinesNeverRunIntoTheStatusLine) {
    const std::string session = "h7sim-" + std::to_string(getpid());
    run("tmux new-session -d -s " + session + " -x 150 -y 40 \"'" + sim_program() +
        "' --trace leds,ports --stop-after 2.5; sleep 30\"");
    std::this_thread::sleep_for(2s);
    std::string screen = run("tmux capture-pane -p -t " + session);
    run("tmux kill-session -t " + session);

    std::istringstream in(screen);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) rows.push_back(l);
    ASSERT_FALSE(rows.empty()) << screen;
    size_t events = 0;
    for (const auto &r : rows) {
        bool event = r.find(" t=") != std::string::npos;
        events += event;
        EXPECT_FALSE(event && r.find("activity") != std::string::npos) << "run together: " << r;
    }
    EXPECT_GE(events, 4u) << screen; // the three line rates, the usb line, the indicators
    EXPECT_NE(rows.back().find("activity"), std::string::npos) << "the status line last: " << screen;
}
