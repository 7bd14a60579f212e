// SPDX-License-Identifier: Apache-2.0
// The program phase's speed on the simulated board with line-rate timing: on a UART the
// uploader keeps the wire busy, over USB it keeps the flash busy.
#include <gtest/gtest.h>

#include "kit/drivers/hal.h"
#include "upload_link.h"

using namespace h7test;

struct UartSpeed {
    uint32_t baud;
    size_t window;      // 0: the link's
    double least, most; // wire ratio
};

void PrintTo(const UartSpeed &s, std::ostream *os) { *os << s.baud << " baud, window " << s.window; }

class UploadSpeedOnAUart : public ::testing::TestWithParam<UartSpeed> {};

// Two chunks in flight keep the wire busy while the board programs, even where the flash
// takes longer than a chunk's round trip leaves it (2 Mbaud); stop and wait leaves the wire
// idle for every chunk's programming and reply. The board's input queue never overflows.
TEST_P(UploadSpeedOnAUart, KeepsTheWireAsBusyAsItsWindowAllows) {
    auto [baud, window, least, most] = GetParam();
    auto p = program_phase(Port::uart7, 64 * 1024, {.set_baud = baud == 115200 ? 0 : baud, .window = window});
    RecordProperty("wire_ratio", std::to_string(p.wire_ratio()));
    EXPECT_EQ(p.baud, baud);
    EXPECT_GE(p.wire_ratio(), least);
    EXPECT_LE(p.wire_ratio(), most);
    EXPECT_EQ(SD7.overruns, 0u);
}

INSTANTIATE_TEST_SUITE_P(, UploadSpeedOnAUart,
                         ::testing::Values(UartSpeed{115200, 0, 0.99, 1.0}, UartSpeed{2000000, 0, 0.98, 1.0},
                                           UartSpeed{2000000, 1, 0.5, 0.8}),
                         [](const auto &i) {
                             return std::to_string(i.param.baud) +
                                    (i.param.window ? "_window" + std::to_string(i.param.window) : "");
                         });

TEST(UploadSpeed, OverUsbTheFlashStaysBusy) {
    auto p = program_phase(Port::usb, 256 * 1024);
    RecordProperty("flash_ratio", std::to_string(p.flash_ratio()));
    EXPECT_GE(p.flash_ratio(), 0.90);
}
