// SPDX-License-Identifier: Apache-2.0
// The clock tree of the simulated chip: peripherals run only from the clocks the RCC
// registers give them, so a bring-up that forgets an enable or sets a divider wrongly shows
// on the line instead of passing unnoticed.
#include <gtest/gtest.h>

#include "harness/board.h"
#include "hw/stm32h743.h"
#include "kit/drivers/hal.h"

using namespace h7test;
using sim::Rcc;

namespace {

// A copy of the bring-up's register writes for the clock tree and one UART, with the board's
// values, so that a test can leave a step out or change a value.
struct BringUp {
    uint32_t pll2divr = board_clock_settings.pll2divr;
    bool uart7_clock = true;
    bool pll1 = true;
};

void bring_up(sim::Chip &chip, const BringUp &u) {
    const stm32_clock_settings &c = board_clock_settings;
    sim::Bus &bus = chip.bus;
    bus.write(RCC_CR, bus.read(RCC_CR, 4) | RCC_CR_HSEON, 4);
    bus.write(RCC_PLLCKSELR, c.pllckselr, 4);
    bus.write(RCC_PLLCFGR, c.pllcfgr, 4);
    bus.write(RCC_PLL1DIVR, c.pll1divr, 4);
    bus.write(RCC_PLL2DIVR, u.pll2divr, 4);
    bus.write(RCC_PLL3DIVR, c.pll3divr, 4);
    const uint32_t plls = (u.pll1 ? RCC_CR_PLL1ON : 0) | RCC_CR_PLL2ON | RCC_CR_PLL3ON;
    bus.write(RCC_CR, bus.read(RCC_CR, 4) | plls, 4);
    bus.write(RCC_D1CFGR, c.d1cfgr, 4);
    bus.write(RCC_D2CFGR, c.d2cfgr, 4);
    bus.write(RCC_D2CCIP2R, c.d2ccip2r, 4);
    bus.write(RCC_CFGR, c.cfgr | 3, 4); // switch to PLL1
    if (u.uart7_clock) bus.write(RCC_APB1LENR, bus.read(RCC_APB1LENR, 4) | RCC_APB1LENR_UART7EN, 4);
    bus.write(UART7_BASE + USART_CR1, 0, 4);
    bus.write(UART7_BASE + USART_BRR, 868, 4); // 115200 baud from 100 MHz
    bus.write(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_TE, 4);
}

// When the byte written now has fully left the UART7 line, or 0 if it never does.
Time byte_leaves(sim::Chip &chip) {
    Time start = chip.clock.now();
    chip.bus.write(UART7_BASE + USART_TDR, 'U', 4);
    for (Time t = start; t < start + ms(10); ++t) {
        chip.clock.run_until(t);
        if (chip.uart7.host_available()) return t - start;
    }
    return 0;
}

} // namespace

TEST(ClockModels, TheBoardsSettingsGiveTheClocksTheFirmwareRelies) {
    sim::Chip chip;
    Rcc &rcc = chip.rcc;
    EXPECT_EQ(rcc.sys_hz(), 64000000u) << "HSI after reset";
    EXPECT_EQ(rcc.usart234578_hz(), 64000000u) << "APB1 from HSI after reset";
    bring_up(chip, {});
    EXPECT_EQ(rcc.sys_hz(), 400000000u);
    EXPECT_EQ(rcc.cpu_hz(), 400000000u);
    EXPECT_EQ(rcc.hclk_hz(), 200000000u);
    EXPECT_EQ(rcc.pclk1_hz(), 100000000u);
    EXPECT_EQ(rcc.apb1_timer_hz(), 200000000u);
    EXPECT_EQ(rcc.usart234578_hz(), 100000000u);
    EXPECT_EQ(rcc.pll_hz(3, Rcc::PllOut::q), 48000000u) << "USB";
    EXPECT_EQ(rcc.pll_hz(3, Rcc::PllOut::p), 0u) << "P3 output is off";
}

TEST(ClockModels, TheKitsKernelClockAgreesWithTheChips) {
    Board b;
    uint32_t kit_hz = 0;
    b.start([&] {
        stm32_clock_init();
        kit_hz = stm32_usart_kernel_hz();
    });
    b.run_for(ms(10));
    ASSERT_EQ(b.runner.state(), sim::HostFirmwareThread::State::returned);
    EXPECT_EQ(kit_hz, 100000000u);
    EXPECT_EQ(b.chip.rcc.usart234578_hz(), kit_hz);
    EXPECT_EQ(b.chip.rcc.sys_hz(), 400000000u);
}

TEST(ClockModels, AMissingEnableOrAWrongDividerShowsOnTheLine) {
    struct Case {
        const char *what;
        BringUp bring_up;
        Time byte_time; // 0: nothing crosses
    };
    const uint32_t pll2_q12 =
        (board_clock_settings.pll2divr & ~RCC_PLL2DIVR_DIVQ2_MASK) | 11u << RCC_PLL2DIVR_DIVQ2_SHIFT;
    const Case cases[] = {
        {"as the board does it: 10 bits at 115207 baud", {}, 87},
        {"UART7's clock left off", {.uart7_clock = false}, 0},
        {"PLL2 Q divides by 12, not 6: half the rate", {.pll2divr = pll2_q12}, 174},
        {"PLL1 left off: no switch, but the UART's PLL2 clock is right", {.pll1 = false}, 87},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Chip chip;
        bring_up(chip, c.bring_up);
        EXPECT_EQ(byte_leaves(chip), c.byte_time);
        if (!c.bring_up.uart7_clock) {
            EXPECT_EQ(chip.bus.read(UART7_BASE + USART_BRR, 4), 0u) << "an unclocked UART reads 0";
        }
        if (!c.bring_up.pll1) {
            EXPECT_EQ(chip.bus.read(RCC_CFGR, 4) & RCC_CFGR_SWS_MASK, 0u) << "still on HSI";
        }
    }
}

// Frames back to back keep the line rate each way where a frame is no whole number of
// microseconds: the hundredth byte is there when a hundred frames have ended, not a hundred
// frames rounded up each (8700, 1100).
TEST(ClockModels, BytesBackToBackKeepTheLineRate) {
    struct Row {
        uint32_t brr;
        Time hundredth;
    };
    const Row rows[] = {
        {868, 8681}, // 115207 baud: 86.8 us a frame
        {108, 1081}, // 925925 baud: 10.8 us
        {50, 500},   // 2000000 baud: 5 us
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.brr);
        sim::Chip chip;
        bring_up(chip, {});
        chip.bus.write(UART7_BASE + USART_CR1, 0, 4);
        chip.bus.write(UART7_BASE + USART_BRR, r.brr, 4);
        chip.bus.write(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE, 4);
        const Time start = chip.clock.now();
        std::vector<Time> in, out;
        unsigned written = 0;
        auto put = [&] {
            chip.bus.write(UART7_BASE + USART_TDR, 'U', 4);
            ++written;
        };
        chip.uart7.on_line_rx = [&](uint8_t) { in.push_back(chip.clock.now() - start); };
        // The next byte goes into the data register as soon as the one there moves on.
        chip.uart7.on_host_rx = [&](uint8_t) {
            out.push_back(chip.clock.now() - start);
            if (written < 100) chip.clock.after(0, put);
        };
        chip.uart7.host_send(bytes(100, 'U'));
        put();
        put();
        chip.clock.run_until(start + ms(10));
        ASSERT_EQ(in.size(), 100u);
        ASSERT_EQ(out.size(), 100u);
        EXPECT_EQ(in.back(), r.hundredth) << "to the UART";
        EXPECT_EQ(out.back(), r.hundredth) << "from it";
    }
}
