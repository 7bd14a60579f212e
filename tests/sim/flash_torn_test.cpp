// SPDX-License-Identifier: Apache-2.0
// Power cuts inside a flash operation: what the cells and their error correction show
// afterwards, where a cut can be placed, what the next power-on finds, and the hand-off's
// refusal of a vector table that a cut left torn.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "board/flash.h"
#include "bootloader/bl_protocol.h"
#include "harness/board.h"

using namespace h7test;
using sim::Flash;

namespace {

constexpr uint32_t SR1 = Flash::regs_base + Flash::SR, CCR1 = Flash::regs_base + Flash::CCR;
constexpr uint32_t FA1 = Flash::regs_base + Flash::ECC_FA;
constexpr uint32_t DCIMVAC = sim::Core::base + sim::Core::DCIMVAC;
constexpr uint32_t ecc_flags = Flash::SR_SNECCERR | Flash::SR_DBECCERR;
constexpr uint32_t app = 0x08020000, app_word_index = 0x1000; // its flash word in bank 1
// x64 parallelism, which the driver leaves for programming: 100 us a word; x32 for erase.
constexpr sim::Time program_us = 100, erase_us = 1100000;

using Word = std::array<uint32_t, 8>;
// A vector table the hand-off starts: stack in DTCM, Thumb entries in the area.
constexpr Word vectors = {0x20020000, 0x08020101, 0x08020203, 0x08020205,
                          0x08020207, 0x08020209, 0x0802020B, 0x0802020D};
constexpr Word blank = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};

Word cells(sim::Chip &c, uint32_t addr) {
    Word w;
    std::memcpy(w.data(), &c.flash.cells()[addr - Flash::mem_base], 32);
    return w;
}

// The word as a load from the flash itself sees it, and the error-correction flags it set.
struct Load {
    Word data;
    uint32_t flags, failing;
};
Load load(sim::Chip &c, uint32_t addr) {
    c.bus.write(DCIMVAC, addr, 4);
    c.bus.write(CCR1, ecc_flags, 4);
    Load l{};
    for (unsigned i = 0; i < 8; ++i) l.data[i] = c.bus.read(addr + 4 * i, 4);
    l.flags = c.bus.read(SR1, 4) & ecc_flags;
    l.failing = c.bus.read(FA1, 4);
    return l;
}

// Every bit is where it started or where the operation was taking it.
bool between(const Word &w, const Word &from, const Word &to) {
    for (unsigned i = 0; i < 8; ++i)
        if ((w[i] & ~(from[i] | to[i])) || (~w[i] & from[i] & to[i])) return false;
    return true;
}

} // namespace

TEST(TornFlash, AProgramCutShortLeavesItsWordPartlyProgrammedAndFlagged) {
    struct Case {
        sim::Time into;
        bool torn;
    };
    for (Case c : {Case{0, false}, Case{30, true}, Case{97, true}, Case{program_us, false}}) {
        SCOPED_TRACE(c.into);
        sim::Chip chip;
        chip.core.startup_state();
        sim::Time cut_at = 0, started = chip.clock.now();
        chip.flash.power_cut_during(1, c.into, [&] { cut_at = chip.clock.now(); });
        bool written = stm32_flash_write(app, vectors.data(), 32);
        EXPECT_EQ(written, c.into >= program_us);
        EXPECT_GE(cut_at - started, c.into);
        EXPECT_LE(cut_at - started, c.into + 1);
        Word w = cells(chip, app);
        Load l = load(chip, app);
        EXPECT_TRUE(between(w, blank, vectors));
        if (c.torn) {
            EXPECT_NE(w, blank);
            EXPECT_NE(w, vectors);
            EXPECT_NE(l.flags, 0u);
            EXPECT_EQ(l.failing, app_word_index);
            EXPECT_EQ(chip.flash.torn_words().size(), 1u);
        } else {
            EXPECT_EQ(w, c.into ? vectors : blank);
            EXPECT_EQ(l.data, w);
            EXPECT_EQ(l.flags, 0u);
            EXPECT_TRUE(chip.flash.torn_words().empty());
        }
    }
}

TEST(TornFlash, NothingChangesTheCellsAfterTheCut) {
    sim::Chip chip;
    chip.core.startup_state();
    chip.flash.power_cut_during(2, 50, [] {}); // inside the second of two flash words
    Word two[2] = {vectors, vectors};
    EXPECT_FALSE(stm32_flash_write(app, two, 64));
    EXPECT_EQ(cells(chip, app), vectors);
    Word second = cells(chip, app + 32);
    EXPECT_TRUE(between(second, blank, vectors));
    EXPECT_NE(second, blank);
    EXPECT_FALSE(stm32_flash_erasepage(1));
    EXPECT_EQ(cells(chip, app), vectors);
    EXPECT_EQ(cells(chip, app + 32), second);
}

TEST(TornFlash, AnEraseCutShortLeavesItsSectorPartlyErasedUntilAWholeErase) {
    sim::PowerOn after;
    {
        sim::Chip chip;
        chip.core.startup_state();
        Word data[4] = {vectors, {}, vectors, {}};
        ASSERT_TRUE(stm32_flash_write(app, data, sizeof data));
        chip.flash.power_cut_during(1, erase_us / 2, [] {});
        EXPECT_FALSE(stm32_flash_erasepage(1));
        for (unsigned i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            Word w = cells(chip, app + 32 * i);
            EXPECT_TRUE(between(w, data[i], blank));
            EXPECT_NE(w, data[i]);
            EXPECT_NE(w, blank);
            EXPECT_NE(load(chip, app + 32 * i).flags, 0u);
        }
        EXPECT_EQ(cells(chip, app + 128), blank); // blank words are left alone
        EXPECT_EQ(load(chip, app + 128).flags, 0u);
        after = chip.persistent();
    }
    // The next power-on finds the cells and their check bits as the cut left them.
    sim::Chip chip(after);
    chip.core.startup_state();
    EXPECT_EQ(chip.flash.torn_words().size(), 4u);
    EXPECT_NE(load(chip, app).flags, 0u);
    EXPECT_TRUE(stm32_flash_erasepage(1));
    EXPECT_TRUE(chip.flash.torn_words().empty());
    Load l = load(chip, app);
    EXPECT_EQ(l.data, blank);
    EXPECT_EQ(l.flags, 0u);
}

// The vector table's flash word torn late in its programming: all eight words read as a
// startable table, but the error correction flags the word (at 85 us it takes several wrong
// bits for one and "corrects" it, at 97 us it cannot correct it). The hand-off refuses both;
// the whole word is started.
class TornVectors : public ::testing::TestWithParam<sim::Time> {};

TEST_P(TornVectors, TheHandOffRefusesAVectorTableTheErrorCorrectionFlags) {
    sim::Time into = GetParam();
    Board b;
    bool returned = false;
    Load l{};
    b.start([&] {
        b.chip.core.startup_state();
        if (into < program_us) b.chip.flash.power_cut_during(1, into, [] {});
        stm32_flash_write(app, vectors.data(), 32);
        l = load(b.chip, app);
        jump_to_app();
        returned = true;
    });
    b.run_for(ms(10));
    Word w = cells(b.chip, app);
    for (uint32_t v : w) ASSERT_NE(v, ~0u);    // not refused as erased
    ASSERT_EQ(w[1] & 0xFFF00001, 0x08000001u); // nor for its entry
    if (into < program_us) {
        EXPECT_NE(l.flags, 0u);
        EXPECT_TRUE(returned);
        EXPECT_NE(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    } else {
        EXPECT_EQ(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, TornVectors, ::testing::Values(85, 97, program_us),
                         [](const auto &i) { return std::to_string(i.param) + "us"; });
