// SPDX-License-Identifier: Apache-2.0
// The hand-off to the application: which images are refused untouched, and the state and
// the exact register sequence with which an accepted one is entered.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "bootloader/bl_protocol.h"
#include "bootloader/support.h"
#include "harness/board.h"

using namespace h7test;
using sim::Core;
using sim::Rcc;

namespace {

// Builds a board whose simulated flash holds an eight-word vector table, runs jump_to_app on the
// firmware thread and checks how it ended. A refused image makes the call return with no register
// written; an accepted one ends the thread as handed off and leaves a record of the core and clock
// registers at the branch. HandoffBoard does the set-up for these tests, and its jump starts the
// bus trace just before the call, so preparation stays out of the log. The last test also traces
// reads and compares the log, entry by entry, with a list built in the same text form.
constexpr uint32_t APP = 0x08020000;
constexpr uint32_t stack_top = 0x20020000;
constexpr uint32_t erased = 0xFFFFFFFF;
constexpr uint32_t USB1OTGRST = 1u << 25, USB2OTGRST = 1u << 27;
constexpr uint32_t FLASH_CR1 = 0x5200200C, FLASH_CR2 = 0x5200210C, LOCK = 1u << 0;
// The low half of BSRR sets pins, so writing this bit drives the pin high, which darkens the
// active-low indicator.
constexpr uint32_t GPIOD_BSRR = 0x58020C18, STATUS_PIN = 1u << 11;

using Vectors = std::array<uint32_t, 8>;
// Word 0 is the initial stack pointer and word 1 the entry. The entry is odd because bit 0 is the
// Thumb bit: 0x080201F5 means code at 0x080201F4.
constexpr Vectors valid = {stack_top,  0x080201F5, 0x080201A1, 0x080201A3,
                           0x080201A5, 0x080201A7, 0x080201A9, 0x080201AB};

// Takes the table by value, so each case changes one word of its own copy and `valid` stays
// intact.
Vectors with(Vectors v, unsigned word, uint32_t value) {
    v[word] = value;
    return v;
}

// A board as the kit leaves it when the bootloader runs: caches on, vector table at the
// bootloader, thread mode on the process stack, the ports' clocks running.
struct HandoffBoard {
    Board b;
    // Set only when jump_to_app comes back, which means the image was refused.
    bool returned = false;

    explicit HandoffBoard(const Vectors &v, size_t body = 0) {
        auto &cells = b.chip.flash.cells();
        // The cells are indexed from the flash base, so APP lands at offset 0x20000.
        std::memcpy(&cells[APP - 0x08000000], v.data(), sizeof v);
        // The body starts at offset 32, right behind the table, so it can be present while the
        // table is still erased.
        for (size_t i = 0; i < body; ++i) cells[APP - 0x08000000 + 32 + i] = uint8_t(i * 7 + 1);
        b.chip.core.startup_state();
        // Both stack pointers start away from stack_top, so finding stack_top in them later proves
        // that the hand-off loaded them.
        b.chip.core.msp = 0x20000600;
        b.chip.core.psp = 0x20001F00;
        Rcc &rcc = b.chip.rcc;
        // The clock registers start non-zero; otherwise the later checks for zero would pass
        // without the hand-off doing anything.
        rcc.value(Rcc::APB1LENR) = 0xC014000F; // UART7, UART5, USART3, TIM2 to TIM5
        rcc.value(Rcc::APB1LLPENR) = 0xE8FFC3FF;
        rcc.value(Rcc::APB1HENR) = 0x00000020;
        rcc.value(Rcc::APB1HLPENR) = 0x00000136;
        rcc.value(Rcc::APB2ENR) = 0x00000010;
        rcc.value(Rcc::APB2LPENR) = 0x31D73033;
        // Bits 25 and 27, the same positions as the two OTG reset bits. This value has to survive
        // the hand-off.
        rcc.value(Rcc::AHB1ENR) = 0x0A000000; // both OTG controllers clocked
        rcc.value(Rcc::AHB4ENR) = 0x000007FF; // GPIO A to K, as the board's pin set-up leaves them
    }

    // Runs the hand-off on the firmware thread; `before` runs there first, untraced.
    void jump(std::function<void()> before = {}, bool reads = false) {
        b.start([this, before, reads] {
            // An empty std::function throws when called, hence the test.
            if (before) before();
            b.chip.bus.trace(true, reads);
            jump_to_app();
            returned = true;
        });
        b.run_for(ms(1));
    }
};

} // namespace

TEST(Handoff, ImagesUnfitToStartAreRefusedWithNothingWritten) {
    struct Case {
        const char *name;
        Vectors v;
        size_t body;
    };
    Vectors none;
    none.fill(erased);
    // The odd entries outside the area fail on range alone, and 0x08020100 lies inside it and
    // fails on the Thumb bit alone, so neither check can hide the lack of the other.
    std::vector<Case> cases = {
        {"erased area", none, 0},
        {"upload stopped before the held-back first 32 bytes", none, 4096},
        {"entry just below the area", with(valid, 1, 0x0801FFFF), 0},
        {"entry at the end of the area", with(valid, 1, 0x08200000), 0},
        {"odd entry at the end of the area", with(valid, 1, 0x08200001), 0},
        {"entry in RAM", with(valid, 1, 0x20000101), 0},
        {"entry with the Thumb bit clear", with(valid, 1, 0x08020100), 0},
        {"entry at the base, Thumb bit clear", with(valid, 1, APP), 0},
    };
    // A single erased word is enough for refusal. These cases share a name, so the index tells
    // them apart: case 8 is word 0 and case 15 is word 7.
    for (unsigned w = 0; w < 8; ++w) cases.push_back({"one erased word", with(valid, w, erased), 0});

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(testing::Message() << c.name << " (case " << i << ")");
        HandoffBoard h(c.v, c.body);
        uint32_t odr_before = h.b.gpiod().value(sim::Gpio::ODR);
        h.jump();
        EXPECT_TRUE(h.returned);
        EXPECT_EQ(h.b.runner.state(), sim::HostFirmwareThread::State::returned);
        EXPECT_FALSE(h.b.chip.core.handoff.has_value());
        // Reads are not traced here, so looking at the vector table leaves no entry.
        EXPECT_TRUE(h.b.chip.bus.trace_log().empty()) << "a register was written";
        EXPECT_EQ(h.b.gpiod().value(sim::Gpio::ODR), odr_before);
    }
}

TEST(Handoff, EntriesInsideTheAreaWithTheThumbBitAreAccepted) {
    // The lowest and highest odd addresses of the area, with an ordinary entry between them. The
    // record must keep the Thumb bit.
    for (uint32_t entry : {0x08020001u, 0x080201F5u, 0x081FFFFFu}) {
        SCOPED_TRACE(testing::Message() << std::hex << entry);
        HandoffBoard h(with(valid, 1, entry));
        h.jump();
        EXPECT_FALSE(h.returned);
        ASSERT_EQ(h.b.runner.state(), sim::HostFirmwareThread::State::handed_off);
        ASSERT_TRUE(h.b.chip.core.handoff.has_value());
        EXPECT_EQ(h.b.chip.core.handoff->entry, entry);
    }
}

TEST(Handoff, ApplicationFindsItsStackVectorsQuietClocksAndCleanCachesOff) {
    HandoffBoard h(valid);
    sim::Chip &chip = h.b.chip;
    auto &fs_dctl = chip.otg_fs.reg(sim::Otg::DCTL), &hs_dctl = chip.otg_hs.reg(sim::Otg::DCTL);
    // Flipping a bit makes the value differ from the reset value whatever that is, so equality
    // afterwards shows that the controller was reset.
    fs_dctl.value = fs_dctl.reset ^ 0x4;
    hs_dctl.value = hs_dctl.reset ^ 0x4;
    h.jump([] {
        flash_set_keep_unlocked(true);
        led_set(LED_STEADY);
    });
    ASSERT_EQ(h.b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    ASSERT_TRUE(chip.core.handoff.has_value());
    const sim::Handoff &r = *chip.core.handoff;

    EXPECT_EQ(r.entry, valid[1]);
    EXPECT_EQ(r.msp, stack_top);
    // CONTROL is 2, so thread mode runs on the process stack; the application would start on the
    // bootloader's stack if only msp were loaded.
    EXPECT_EQ(r.psp, stack_top);
    EXPECT_EQ(r.control, 2u) << "the process stack stays selected";
    EXPECT_EQ(r.primask, 1u);
    EXPECT_EQ(r.basepri, 0x30u);
    EXPECT_EQ(r.vtor, APP);
    EXPECT_EQ(r.ccr & (Core::CCR_DC | Core::CCR_IC), 0u);
    EXPECT_TRUE(r.dcache_clean);
    EXPECT_TRUE(r.icache_invalidated);
    const uint32_t clocks[] = {r.apb1lenr, r.apb1llpenr, r.apb1henr, r.apb1hlpenr, r.apb2enr, r.apb2lpenr};
    for (uint32_t reg : clocks) EXPECT_EQ(reg, 0u);
    // The resets must be released again, or the application would find both controllers held in
    // reset.
    EXPECT_EQ(r.ahb1rstr & (USB1OTGRST | USB2OTGRST), 0u);

    // What the chip itself shows afterwards.
    EXPECT_EQ(chip.core.value(Core::VTOR), APP);
    EXPECT_EQ(chip.rcc.value(Rcc::APB1LENR), 0u);
    EXPECT_EQ(chip.rcc.value(Rcc::AHB1ENR), 0x0A000000u) << "USB clock enables are kept";
    EXPECT_EQ(fs_dctl.value, fs_dctl.reset) << "full-speed controller not reset";
    EXPECT_EQ(hs_dctl.value, hs_dctl.reset) << "high-speed controller not reset";
    EXPECT_TRUE(chip.bus.peek32(FLASH_CR1) & LOCK);
    EXPECT_TRUE(chip.bus.peek32(FLASH_CR2) & LOCK);
    EXPECT_TRUE(h.b.gpiod().value(sim::Gpio::ODR) & STATUS_PIN) << "status indicator still lit";
}

// The whole sequence, each access and core operation in order, from the first look at the
// vector table to the branch.
TEST(Handoff, RunsItsStepsInExactlyTheSpecifiedOrder) {
    HandoffBoard h(valid);
    h.jump([] { flash_set_keep_unlocked(true); }, true);
    ASSERT_EQ(h.b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    const auto &log = h.b.chip.bus.trace_log();

    // Reads are shown by address only, so the comparison ignores the value they returned.
    auto show = [](const sim::Access &a) {
        char s[64];
        if (a.kind == sim::Access::Op) std::snprintf(s, sizeof s, "%s %08X", a.op, a.value);
        else if (a.kind == sim::Access::Read) std::snprintf(s, sizeof s, "R %08X", a.addr);
        else std::snprintf(s, sizeof s, "W %08X %08X", a.addr, a.value);
        return std::string(s);
    };
    auto is_rcc = [](const sim::Access &a) {
        return a.kind != sim::Access::Op && a.addr >= Rcc::base && a.addr < Rcc::base + 0x400;
    };

    // Step 1: the eight vector-table words, in rising order, before anything else.
    ASSERT_GE(log.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(show(log[i]), show({sim::Access::Read, 4, APP + 4 * i}));

    // Steps 3 and 4: the flash controller is locked before the indicator is darkened, and
    // both happen before the first clock is stopped.
    size_t first_rcc = 8;
    while (first_rcc < log.size() && !is_rcc(log[first_rcc])) ++first_rcc;
    // Both keep the index of the last match, so the indicator write must follow the last lock
    // write to either flash register. -1 means none was found.
    long lock_at = -1, led_at = -1;
    for (size_t i = 8; i < first_rcc; ++i) {
        const sim::Access &a = log[i];
        if (a.kind != sim::Access::Write) continue;
        if ((a.addr == FLASH_CR1 || a.addr == FLASH_CR2) && (a.value & LOCK)) lock_at = long(i);
        if (a.addr == GPIOD_BSRR && a.value == STATUS_PIN) led_at = long(i);
    }
    EXPECT_GE(lock_at, 0) << "flash controller not locked before the clocks stop";
    EXPECT_GT(led_at, lock_at) << "indicator not darkened after the flash lock";

    // Steps 5 to 15, exactly.
    std::vector<std::string> want;
    auto R = [&](uint32_t a) { want.push_back(show({sim::Access::Read, 4, a})); };
    auto W = [&](uint32_t a, uint32_t v) { want.push_back(show({sim::Access::Write, 4, a, v})); };
    auto O = [&](const char *op, uint32_t v = 0) { want.push_back(show({sim::Access::Op, 0, 0, v, 0, op})); };
    auto rcc = [](uint32_t off) { return Rcc::base + off; };
    auto scb = [](uint32_t off) { return Core::base + off; };
    const std::pair<uint32_t, uint32_t> clock_pairs[] = {
        {Rcc::APB1LENR, Rcc::APB1LLPENR}, {Rcc::APB1HENR, Rcc::APB1HLPENR}, {Rcc::APB2ENR, Rcc::APB2LPENR}};
    // Enable register first, then its low-power twin, each read and then written with 0. The
    // closing read-back makes the last write reach the peripheral before the next step.
    for (auto [en, lpen] : clock_pairs) {
        R(rcc(en)), W(rcc(en), 0), R(rcc(lpen)), W(rcc(lpen), 0), R(rcc(lpen));
    }
    // A reset pulse for each controller, USB2 first. The register is 0 beforehand, so the
    // read-modify-write stores the bit alone, for example 0x08000000.
    for (uint32_t bit : {USB2OTGRST, USB1OTGRST}) {
        R(rcc(Rcc::AHB1RSTR)), W(rcc(Rcc::AHB1RSTR), bit);
        R(rcc(Rcc::AHB1RSTR)), W(rcc(Rcc::AHB1RSTR), 0), R(rcc(Rcc::AHB1RSTR));
    }
    // Interrupts are masked before VTOR moves; one taken after that would go through the
    // application's table with the bootloader still running.
    O("cpsid i");
    W(scb(Core::VTOR), APP);
    R(APP), R(APP + 4);
    O("dsb"), O("isb");
    // CSSELR 0 selects the level 1 data cache, which the CCSIDR read below then describes.
    W(scb(Core::CSSELR), 0), O("dsb");
    // Bit 16 (data cache) is cleared while bit 17 (instruction cache) is still set. Switching off
    // before cleaning keeps new dirty lines from appearing during the loop.
    R(scb(Core::CCR)), W(scb(Core::CCR), 0x00020200), O("dsb");
    R(scb(Core::CCSIDR));
    // 128 sets of 4 ways give 512 writes, with the set from bit 5 and the way from bit 30: the
    // first value is 0xC0000FE0 and the last is 0.
    for (int s = 127; s >= 0; --s) {
        for (int w = 3; w >= 0; --w) W(scb(Core::DCCISW), uint32_t(s) << 5 | uint32_t(w) << 30);
    }
    O("dsb"), O("isb");
    O("dsb"), O("isb");
    R(scb(Core::CCR)), W(scb(Core::CCR), 0x00000200), W(scb(Core::ICIALLU), 0);
    O("dsb"), O("isb");
    O("msr basepri", 0x30);
    // Once the stack pointers move, the old stack is gone, so only the branch may follow.
    O("mov sp", stack_top), O("msr msp", stack_top);
    O("bx", valid[1]);

    std::vector<std::string> got;
    for (size_t i = first_rcc; i < log.size(); ++i) got.push_back(show(log[i]));
    // Equal lengths are asserted first, which keeps the index below in range. The loop stops at
    // the first difference, since one extra access would shift everything after it.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "access " << i;
}
