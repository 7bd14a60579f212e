// SPDX-License-Identifier: Apache-2.0
// A line between a host and a UART at different rates: what the receiving end assembles.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "sim/surroundings/uart_line.h"

using h7test::bytes;
using h7test::hex;

namespace {

struct Case {
    const char *name;
    uint32_t tx, rx;
    bytes sent;
    const char *received; // the bytes, a framing error marked with '!'
};

std::string shown(const std::vector<sim::LineByte> &got) {
    std::string s;
    for (const auto &r : got) {
        if (!s.empty()) s += ' ';
        s += hex({r.byte}) + (r.framing_error ? "!" : "");
    }
    return s;
}

const bytes sync_and_more = {0x21, 0x20, 0x00, 0xFF, 0x55, 0xAA, 0x12, 0x10};

} // namespace

class UartLine : public testing::TestWithParam<Case> {};

TEST_P(UartLine, TheReceiverGetsWhatItsSamplesRead) {
    const Case &c = GetParam();
    EXPECT_EQ(shown(sim::resample(c.sent, c.tx, c.rx)), c.received);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, UartLine,
    testing::Values(Case{"SameRate", 115200, 115200, sync_and_more, "21 20 00 FF 55 AA 12 10"},
                    // 4 % apart the last data bit still falls inside its cell.
                    Case{"FourPercentSlow", 115200, 110592, sync_and_more, "21 20 00 FF 55 AA 12 10"},
                    Case{"FourPercentFast", 110592, 115200, sync_and_more, "21 20 00 FF 55 AA 12 10"},
                    // Sent at twice the receiver's rate: 00 is low for 4.5 of its bits, then idle.
                    Case{"ZeroAtTwiceTheRate", 230400, 115200, {0x00}, "F8"},
                    // FF at twice the rate: its start bit is gone by the receiver's mid-bit sample.
                    Case{"OnesAtTwiceTheRate", 230400, 115200, {0xFF, 0xFF}, ""},
                    // A host at 9600 on a 115200 UART: each of its bits spans twelve of the UART's, so
                    // every falling edge starts a frame that reads low throughout.
                    Case{"SlowHost", 9600, 115200, {0x21, 0x20}, "00! 00! 00! 00! 00!"},
                    // Fast bytes on a slow receiver merge into fewer, garbled ones.
                    Case{"FastBoard", 921600, 115200, {0x12, 0x10}, "FE"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(UartLine, NothingSentNothingReceived) {
    EXPECT_TRUE(sim::resample({}, 115200, 9600).empty());
    EXPECT_TRUE(sim::resample(bytes{0x21}, 0, 9600).empty());
}
