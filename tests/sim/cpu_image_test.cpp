// SPDX-License-Identifier: Apache-2.0
// The target image itself (h7boot.elf, cross-built by the tests) on the emulated core, with a
// fast-boot request so that it hands off at once: the state the application finds, read from
// the emulated core after the branch, and an application that faults at its entry. And the
// image serving a host on UART7, its receive interrupt against the core's time steps.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "board/stm32_util.h"
#include "common/bytes.h"
#include "harness/board.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"

using h7test::bytes;
using h7test::rd32;
using sim::ms;

namespace {

sim::PowerOn fast_start(uint32_t rsr) {
    sim::PowerOn p;
    p.backup[0] = BOOT_REQUEST_FAST;
    p.reset_flags = rsr;
    return p;
}

struct Board {
    sim::Chip chip;
    sim::EmulatedM7 cpu{chip, &chip.nvic};

    explicit Board(const std::string &application, uint32_t rsr = 0) : chip(fast_start(rsr)) {
        cpu.load_elf(H7_TARGET_IMAGE, sim::Flash::mem_base, sim::EmulatedM7::app_base);
        cpu.load_elf(application, sim::EmulatedM7::app_base, sim::EmulatedM7::app_end);
        cpu.reset();
    }
    uint32_t app_word(unsigned i) { return rd32(cpu.read_memory(sim::EmulatedM7::app_base + 4 * i, 4), 0); }
};

} // namespace

TEST(TargetImage, HandsOffWithTheStateTheApplicationIsPromised) {
    Board b(H7_SAMPLE_APP_ELF);
    ASSERT_EQ(b.cpu.run_until(sim::sec(1)), sim::EmulatedM7::Stop::handoff)
        << (b.cpu.fault() ? b.cpu.fault()->describe() : "no hand-off within 1 s");
    ASSERT_TRUE(b.chip.core.handoff);
    const sim::Handoff &h = *b.chip.core.handoff;
    EXPECT_EQ(h.vtor, 0x08020000u);
    EXPECT_EQ(h.ccr & (sim::Core::CCR_DC | sim::Core::CCR_IC), 0u) << "caches off";
    EXPECT_TRUE(h.dcache_clean);
    EXPECT_TRUE(h.icache_invalidated);
    EXPECT_EQ(h.primask, 1u);
    EXPECT_EQ(h.basepri, 0x30u);
    EXPECT_EQ(h.msp, b.app_word(0));
    EXPECT_EQ(h.psp, b.app_word(0));
    EXPECT_EQ(h.entry, b.app_word(1));
    EXPECT_EQ(b.cpu.reg(UC_ARM_REG_PC), b.app_word(1) & ~1u);

    // The application runs on: its line on UART7, at 115200.
    std::string line;
    b.chip.uart7.on_host_rx = [&](uint8_t c) { line += char(c); };
    b.cpu.stop_at_handoff = false;
    sim::Time until = b.chip.clock.now() + ms(20);
    EXPECT_EQ(b.cpu.run_until(until), sim::EmulatedM7::Stop::time) << (b.cpu.fault() ? b.cpu.fault()->describe() : "");
    EXPECT_EQ(line, "h7boot sample application\r\n");
}

TEST(TargetImage, AnApplicationThatFaultsAtItsEntryFaultsThereNotInTheBootloader) {
    Board b(H7_FAULT_APP_ELF);
    b.cpu.stop_at_handoff = false;
    bool handed_off = false;
    b.cpu.on_handoff = [&](const sim::Handoff &) { handed_off = true; };
    EXPECT_EQ(b.cpu.run_until(sim::sec(1)), sim::EmulatedM7::Stop::fault);
    EXPECT_TRUE(handed_off) << "the bootloader faulted";
    ASSERT_TRUE(b.cpu.fault());
    char expected[80];
    std::snprintf(expected, sizeof expected, "pc=0x%08X BusFault read 4 at 0x60000000", (b.app_word(1) & ~1u) + 4);
    EXPECT_EQ(b.cpu.fault()->describe(), expected);
}

// Resets within one run, on the application's side of the hand-off (tests/fixtures/
// app_cases.S), as the host master's start-up tests have them: the power-on flags are a
// power-on reset's, and the image's next start has to capture the new ones.
struct ResetRow {
    const char *app;
    uint32_t flags_added;
    bool hands_off_at_once;
};

void PrintTo(const ResetRow &r, std::ostream *os) { *os << r.app; }

class ResetWithinARun : public testing::TestWithParam<ResetRow> {};

TEST_P(ResetWithinARun, TheImagesNextStartFollowsTheTable) {
    const ResetRow &r = GetParam();
    constexpr uint32_t power_on_flags = 0x00FA0000;
    Board b(std::string(H7_APP_FIXTURES) + "app_" + r.app + ".elf", power_on_flags);
    b.cpu.stop_at_handoff = false;
    std::vector<sim::Time> handoffs;
    b.cpu.on_handoff = [&](const sim::Handoff &) { handoffs.push_back(b.chip.clock.now()); };
    ASSERT_EQ(b.cpu.run_until(sim::sec(1), [&] { return b.chip.resets() == 1; }), sim::EmulatedM7::Stop::stopped)
        << (b.cpu.fault() ? b.cpu.fault()->describe() : "no reset");
    sim::Time reset_at = b.chip.clock.now();
    b.cpu.run_until(reset_at + sim::sec(7), [&] { return handoffs.size() == 2; });
    ASSERT_FALSE(b.cpu.fault()) << b.cpu.fault()->describe();
    EXPECT_EQ(b.chip.rcc.value(sim::Rcc::RSR), power_on_flags | r.flags_added);
    EXPECT_EQ(b.chip.rtc.backup(0), 0u) << "the request is honoured once";
    if (r.hands_off_at_once) {
        ASSERT_EQ(handoffs.size(), 2u);
        EXPECT_LT(handoffs[1] - reset_at, ms(10)) << "not at once";
    } else {
        EXPECT_EQ(handoffs.size(), 1u) << "the application was started again";
        EXPECT_TRUE(b.chip.otg_fs.pullup()) << "the bootloader serves USB again";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResetWithinARun,
    testing::Values(
        ResetRow{"stay_request", sim::Rcc::RSR_SFTRSTF | sim::Rcc::RSR_PINRSTF | sim::Rcc::RSR_CPURSTF, false},
        ResetRow{"starve_watchdog", sim::Rcc::RSR_IWDG1RSTF | sim::Rcc::RSR_PINRSTF | sim::Rcc::RSR_CPURSTF, true}),
    [](const auto &tp) { return std::string(tp.param.app); });

// An application that waits 10 ms on SysTick three ways (tests/fixtures/app_cases.S,
// APP_SYSTICK): COUNTFLAG at the processor clock, at the reference clock, and ten of its
// exceptions 1 ms apart. Each wait takes its 10 ms of simulated time.
TEST(TargetImage, AnApplicationWaitingOnSysTickWaitsItsTime) {
    Board b(std::string(H7_APP_FIXTURES) + "app_systick.elf");
    b.cpu.stop_at_handoff = false;
    sim::Time handoff = 0;
    b.cpu.on_handoff = [&](const sim::Handoff &) {
        handoff = b.chip.clock.now();
        b.chip.bus.trace(true);
    };
    ASSERT_EQ(b.cpu.run_until(sim::sec(1), [&] { return b.chip.rtc.backup(1) == 3; }), sim::EmulatedM7::Stop::stopped)
        << (b.cpu.fault() ? b.cpu.fault()->describe() : "not done in 1 s");
    // The marks' writes, timed as they reach the RTC.
    auto marks = b.chip.bus.writes_in(0x58004054, 0x58004054);
    ASSERT_EQ(marks.size(), 3u);
    sim::Time last = handoff;
    for (const auto &m : marks) {
        EXPECT_NEAR(double(m.time - last), 10000, 2) << "wait " << m.value;
        last = m.time;
    }
}

// PendSV pended through ICSR with interrupts masked: the pending bit reads back, and the
// handler runs once the application unmasks (tests/fixtures/app_cases.S, APP_PENDSV).
TEST(TargetImage, AnApplicationsPendSvRunsWhenUnmasked) {
    Board b(std::string(H7_APP_FIXTURES) + "app_pendsv.elf");
    b.cpu.stop_at_handoff = false;
    ASSERT_EQ(b.cpu.run_until(sim::sec(1), [&] { return b.chip.rtc.backup(1) == 1; }), sim::EmulatedM7::Stop::stopped)
        << (b.cpu.fault() ? b.cpu.fault()->describe() : "the handler did not run");
    EXPECT_EQ(b.chip.rtc.backup(2), 1u << 28) << "ICSR.PENDSVSET while pending";
    EXPECT_FALSE(b.chip.nvic.system_pending(sim::Nvic::pendsv));
}

// Two chunks in flight on UART7 at 921600 baud, as the uploader keeps them. The third chunk
// comes while the image programs the second: handed to the line in the middle of a time step
// of the core (its skipped poll of the flash's busy flags), as the real-time pacer hands over
// what a host wrote. The core must take the receive interrupt at each byte, before the next
// one overruns the receive register and the chunk is refused for the bytes it lost.
TEST(TargetImage, TakesAChunkThatComesWhileItProgramsTheOneBefore) {
    sim::Chip chip(h7test::staying());
    sim::EmulatedM7 cpu(chip, &chip.nvic);
    cpu.load_elf(H7_TARGET_IMAGE, sim::Flash::mem_base, sim::EmulatedM7::app_base);
    cpu.reset();
    sim::Usart &uart = chip.uart7;
    auto ask = [&](const bytes &cmd, size_t n, sim::Time within) {
        uart.host_send(cmd);
        cpu.run_until(chip.clock.now() + within, [&] { return uart.host_available() >= n; });
        return uart.host_take();
    };
    const bytes ok = {0x12, 0x10};
    bool synced = false;
    for (int i = 0; i < 30 && !synced; ++i) synced = ask({0x21, 0x20}, 2, ms(100)) == ok;
    ASSERT_TRUE(synced) << (cpu.fault() ? cpu.fault()->describe() : "no answer to OP_SYNC");
    ask({}, 1000, ms(50)); // the answers to the tries still under way
    for (uint8_t item : {1, 2, 4}) ASSERT_EQ(ask({0x22, item, 0x20}, 6, ms(100)).size(), 6u);
    ASSERT_EQ(ask({0x33, 0x00, 0x10, 0x0E, 0x00, 0x20}, 2, ms(100)), ok) << "921600 baud";
    cpu.run_until(chip.clock.now() + ms(50), [&] { return uart.baud() > 900000; });
    ASSERT_EQ(ask({0x23, 0x20}, 2, sim::sec(5)), ok) << "erase";

    bytes image(3 * 252);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
    static constexpr sim::Time four_bytes = 44; // at 921600 baud
    struct MidStep : sim::WaitPolicy {
        sim::Chip *chip;
        bytes chunk;
        bool armed = false, delivered = false;
        sim::Time before_advance(sim::Time now, sim::Time target) override {
            constexpr uint32_t busy = sim::Flash::SR_BSY | sim::Flash::SR_QW;
            bool programming = chip->flash.registers().value(sim::Flash::SR) & busy;
            if (!armed || delivered || !programming || target < now + four_bytes) return target;
            delivered = true;
            chip->clock.at(now + 1, [this] { chip->uart7.host_send(chunk); });
            return now + 1;
        }
    } mid;
    mid.chip = &chip;
    mid.chunk = h7test::program_command(image, 2 * 252);
    chip.clock.set_policy(&mid);
    uart.host_send(h7test::program_command(image, 0));
    EXPECT_EQ(ask(h7test::program_command(image, 252), 2, ms(100)), ok) << "the first chunk";
    mid.armed = true; // while the image programs the second
    bytes rest = ask({}, 4, ms(100));
    chip.clock.set_policy(nullptr);
    ASSERT_TRUE(mid.delivered) << "no step over several bytes' time while the flash was busy";
    EXPECT_EQ(rest, (bytes{0x12, 0x10, 0x12, 0x10})) << "the second and third chunks";
    EXPECT_EQ(uart.overruns(), 0u);
}
