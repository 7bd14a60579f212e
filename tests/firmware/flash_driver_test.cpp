// SPDX-License-Identifier: Apache-2.0
// The flash controller model and the driver on top of it: register sequences, the
// programming rules, timings, the cache, and the faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "board/flash.h"
#include "harness/board.h"
#include "kit/kernel/ch.h"
#include "sim/chip/master/host_firmware.h"

using namespace h7test;
using sim::Flash;

namespace {

constexpr uint32_t regs = Flash::regs_base;
constexpr uint32_t KEYR1 = regs + Flash::KEYR, KEYR2 = KEYR1 + Flash::bank2;
constexpr uint32_t CR1 = regs + Flash::CR, CR2 = CR1 + Flash::bank2;
constexpr uint32_t SR1 = regs + Flash::SR, SR2 = SR1 + Flash::bank2;
constexpr uint32_t CCR1 = regs + Flash::CCR, CCR2 = CCR1 + Flash::bank2;
constexpr uint32_t DCIMVAC = sim::Core::base + sim::Core::DCIMVAC;
// One page in each bank: page 9 is sector 1 of bank 2, as bank 2 starts at page 8, 0x08100000.
constexpr uint32_t page1 = 0x08020000, page9 = 0x08120000;

using Word = std::array<uint32_t, 8>;
constexpr Word pattern = {0x11111111, 0x22222222, 0x33333333, 0x44444444,
                          0x55555555, 0x66666666, 0x77777777, 0x88888888};
constexpr Word blank_word = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};

// The driver called on the test thread, on a chip with the caches on as the start-up leaves
// them. Nothing else runs, so a poll lets the clock jump straight to the end of an operation.
class FlashTest : public ::testing::Test {
  protected:
    FlashTest() { chip.core.startup_state(); }
    // The driver's unlocked setting is not part of the chip and would carry into the next test.
    // The chip member still exists here, so the driver can lock it.
    ~FlashTest() override { stm32_flash_keep_unlocked(false); }

    uint32_t reg(uint32_t addr) { return chip.flash.registers().value(addr - regs); }
    uint32_t cell32(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, &chip.flash.cells()[addr - Flash::mem_base], 4);
        return v;
    }
    // The cells themselves, whatever the cache holds; rd() gives what firmware would see. The
    // stale-line test depends on that difference.
    Word cells(uint32_t addr) {
        Word w;
        std::memcpy(w.data(), &chip.flash.cells()[addr - Flash::mem_base], 32);
        return w;
    }
    void fill(uint32_t addr, uint32_t len, uint8_t v) {
        std::memset(&chip.flash.cells()[addr - Flash::mem_base], v, len);
    }
    // Firmware-side register access, as a test's own stand-in for a driver.
    void rd_wr(uint32_t addr, uint32_t v) { sim::host_firmware::write(addr, v, 4); }
    uint32_t rd(uint32_t addr) { return sim::host_firmware::read(addr, 4); }
    // Polls a status register until its operation has ended; returns the reads it took.
    static unsigned poll(uint32_t sr) {
        // The final, idle read is counted too, so an operation under way on entry takes at least
        // 2.
        unsigned reads = 1;
        while (sim::host_firmware::read(sr, 4) & (Flash::SR_BSY | Flash::SR_QW)) ++reads;
        return reads;
    }
    // The order of the keys matters: a wrong one shuts the bank until power-on.
    void unlock_bank(unsigned bank) {
        rd_wr(bank ? KEYR2 : KEYR1, Flash::key1);
        rd_wr(bank ? KEYR2 : KEYR1, Flash::key2);
    }
    // The bank has to be unlocked beforehand, and PG has to be set before the stores. The eighth
    // store completes the flash word and starts the operation; the method returns without waiting,
    // so a caller either polls or makes use of the busy state.
    void program_raw(uint32_t addr, const Word &w) {
        uint32_t cr = addr >= 0x08100000 ? CR2 : CR1;
        rd_wr(cr, rd(cr) | Flash::CR_PG);
        for (unsigned i = 0; i < 8; ++i) rd_wr(addr + 4 * i, w[i]);
    }
    void trace() {
        chip.bus.clear_trace();
        chip.bus.trace(true);
    }
    std::vector<sim::Access> controller_writes() { return chip.bus.writes_in(regs, regs + 0x1FF); }

    sim::Chip chip;
};

// ---- The model ------------------------------------------------------------------------

TEST_F(FlashTest, WrongKeySequenceLocksTheBankUntilPowerOn) {
    struct Case {
        const char *what;
        std::vector<uint32_t> keys;
    };
    const Case cases[] = {
        {"wrong first key", {0x12345678}},
        {"wrong second key", {Flash::key1, Flash::key1}},
        {"keys in the wrong order", {Flash::key2, Flash::key1}},
        {"a key to an unlocked bank", {Flash::key1, Flash::key2, Flash::key1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new chip per case, because the lock under test lasts until the next power-on.
        sim::Chip fresh;
        auto write = [&](uint32_t a, uint32_t v) { fresh.bus.write(a, v, 4); };
        for (uint32_t k : c.keys) write(KEYR1, k);
        // The correct pair must now come too late. In the last case the bank was already open, and
        // the extra key is what locks it.
        write(KEYR1, Flash::key1);
        write(KEYR1, Flash::key2);
        EXPECT_TRUE(fresh.bus.read(CR1, 4) & Flash::CR_LOCK);
        // Bank 2 is not affected.
        write(KEYR2, Flash::key1);
        write(KEYR2, Flash::key2);
        EXPECT_FALSE(fresh.bus.read(CR2, 4) & Flash::CR_LOCK);
    }
    sim::Chip after_power_on;
    after_power_on.bus.write(KEYR1, Flash::key1, 4);
    after_power_on.bus.write(KEYR1, Flash::key2, 4);
    EXPECT_FALSE(after_power_on.bus.read(CR1, 4) & Flash::CR_LOCK);
}

TEST_F(FlashTest, StoresWithoutUnlockOrPgProgramNothing) {
    for (unsigned i = 0; i < 8; ++i) rd_wr(page1 + 4 * i, 0);
    EXPECT_TRUE(reg(SR1) & Flash::SR_PGSERR);
    unlock_bank(0);
    // Clears the error of the first round, so the flag below has to come from the stores made with
    // the bank unlocked but PG clear.
    rd_wr(CCR1, ~0u);
    for (unsigned i = 0; i < 8; ++i) rd_wr(page1 + 4 * i, 0); // PG still clear
    EXPECT_TRUE(reg(SR1) & Flash::SR_PGSERR);
    EXPECT_EQ(cells(page1), blank_word);
    EXPECT_EQ(chip.flash.words_programmed(), 0u);
}

TEST_F(FlashTest, ProgrammingOverNonBlankCellsClearsBitsOnlyAndRaisesOperr) {
    fill(page1, 32, 0xF0);
    unlock_bank(0);
    program_raw(page1, Word{0x0F0F0F0F, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0xAAAAAAAA});
    poll(SR1);
    EXPECT_TRUE(reg(SR1) & Flash::SR_OPERR);
    // Each result is old AND new: 0xF0 with 0x0F gives 0x00, with 0xFF stays 0xF0, and with 0xAA
    // gives 0xA0.
    EXPECT_EQ(cells(page1), (Word{0, 0xF0F0F0F0, 0, 0, 0, 0, 0, 0xA0A0A0A0}));
    rd_wr(CCR1, Flash::SR_OPERR);
    EXPECT_FALSE(reg(SR1) & Flash::SR_OPERR);
}

TEST_F(FlashTest, OperationsTakeTheDatasheetTimeAndAPollWaitsForTheEnd) {
    struct Case {
        uint32_t psize;
        bool worst;
        // In microseconds: at PSIZE 2 a flash word typically takes 130 and a page erase 1100000,
        // or 1.1 s. Each worst case is twice the typical one.
        sim::Time program, erase;
    };
    const Case cases[] = {
        {0, false, 290, 2000000}, {1, false, 180, 1800000}, {2, false, 130, 1100000}, {3, false, 100, 1000000},
        {0, true, 580, 4000000},  {1, true, 360, 3600000},  {2, true, 260, 2200000},  {3, true, 200, 2000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "PSIZE " << c.psize << (c.worst ? " worst" : " typical"));
        // The new chip takes the place of the fixture's as the one host_firmware reaches, so
        // poll() reads this chip and moves its clock.
        sim::Chip fresh;
        fresh.flash.set_worst_case(c.worst);
        auto write = [&](uint32_t a, uint32_t v) { fresh.bus.write(a, v, 4); };
        write(KEYR2, Flash::key1);
        write(KEYR2, Flash::key2);
        write(CR2, Flash::CR_PG | c.psize << 4);
        for (unsigned i = 0; i < 8; ++i) write(page9 + 4 * i, i);
        sim::Time t0 = fresh.clock.now();
        // A read shows the operation under way, marked as waiting on the clock, and takes no
        // time; a poll sees busy once, then idle at the operation's end.
        EXPECT_EQ(fresh.bus.read(SR2, 4) & 0x7, Flash::SR_BSY | Flash::SR_QW);
        EXPECT_TRUE(fresh.bus.last_read_waits());
        EXPECT_EQ(fresh.clock.now(), t0);
        EXPECT_EQ(poll(SR2), 2u);
        EXPECT_EQ(fresh.clock.now() - t0, c.program);
        EXPECT_EQ(fresh.bus.read(SR2, 4) & 0x7, 0u);
        EXPECT_FALSE(fresh.bus.last_read_waits());

        // Sector 1 of bank 2 is page 9. The sector and PSIZE are written first and START is added
        // by a second write; leaving out PG ends programming mode.
        write(CR2, Flash::CR_SER | c.psize << 4 | 1u << 8);
        write(CR2, fresh.bus.read(CR2, 4) | Flash::CR_START);
        t0 = fresh.clock.now();
        EXPECT_EQ(fresh.bus.read(SR2, 4) & 0x7, Flash::SR_BSY | Flash::SR_QW);
        EXPECT_EQ(fresh.clock.now(), t0);
        EXPECT_EQ(poll(SR2), 2u);
        EXPECT_EQ(fresh.clock.now() - t0, c.erase);
        EXPECT_EQ(fresh.bus.read(SR2, 4) & (0x7 | Flash::CR_START), 0u);
        EXPECT_EQ(fresh.flash.erases(), 1u);
    }
}

TEST_F(FlashTest, AStaleCacheLineHidesAnEraseUntilItIsInvalidated) {
    // Two cache lines are zeroed but just the second is read, so the first stays uncached for the
    // comparison below.
    fill(page1, 64, 0x00);
    EXPECT_EQ(rd(page1 + 32), 0u); // fills the line
    unlock_bank(0);
    // 0x24 is a sector erase with PSIZE 2 (2 << 4 is 0x20), and 1u << 8 selects sector 1, which is
    // page1.
    rd_wr(CR1, 1u << 8 | 0x24);
    rd_wr(CR1, rd(CR1) | Flash::CR_START);
    poll(SR1);
    EXPECT_EQ(cell32(page1 + 32), ~0u);
    EXPECT_EQ(rd(page1 + 36), 0u) << "the line cached before the erase";
    EXPECT_EQ(rd(page1), ~0u) << "a line not cached before reads the cells";
    // One write drops the whole 32-byte line holding that address, so page1 + 36 now reads the
    // erased cells.
    rd_wr(DCIMVAC, page1 + 32);
    EXPECT_EQ(rd(page1 + 36), ~0u);
}

TEST_F(FlashTest, PowerCutFreezesTheCellsAfterTheNthOperation) {
    int cuts = 0;
    chip.flash.power_cut_after(3, [&] { ++cuts; });
    stm32_flash_keep_unlocked(true);
    std::vector<uint32_t> data(5 * 8, 0x5A5A5A5A);
    // The first three flash words are programmed. The fourth no longer reaches the frozen cells,
    // so its read-back differs and the driver gives up before the fifth.
    EXPECT_FALSE(stm32_flash_write(page1, data.data(), 5 * 32)); // fourth word's read-back
    EXPECT_EQ(cuts, 1);
    EXPECT_TRUE(chip.flash.power_cut());
    EXPECT_EQ(chip.flash.words_programmed(), 3u);
    EXPECT_EQ(cell32(page1 + 2 * 32), 0x5A5A5A5Au);
    EXPECT_EQ(cells(page1 + 3 * 32), blank_word);
    stm32_flash_keep_unlocked(false);
    sim::Chip again(chip.persistent());
    EXPECT_EQ(again.flash.cells(), chip.flash.cells());
}

TEST_F(FlashTest, BackingFileHoldsEachOperationWhenItCompletes) {
    auto path = std::filesystem::temp_directory_path() / ("h7flash-" + std::to_string(::getpid()) + ".bin");
    std::filesystem::remove(path);
    auto file_at = [&](uint32_t addr, size_t n) {
        // Opens the file anew for each look, so it sees what has reached the file and not the
        // model's copy in memory.
        std::ifstream f(path, std::ios::binary);
        f.seekg(addr - Flash::mem_base);
        std::vector<uint8_t> b(n);
        f.read(reinterpret_cast<char *>(b.data()), std::streamsize(n));
        return b;
    };
    fill(page1, 32, 0); // replaced by the new, erased file
    chip.flash.attach_file(path.string());
    EXPECT_EQ(std::filesystem::file_size(path), Flash::mem_size);
    EXPECT_EQ(cells(page1), blank_word);

    std::vector<Flash::Operation> seen;
    chip.flash.on_operation([&](const Flash::Operation &op) {
        seen.push_back(op);
        // Runs inside the callback, so the file has to be up to date by the time an operation is
        // reported.
        auto b = file_at(op.address, 32);
        if (op.kind == Flash::Operation::program) {
            EXPECT_EQ(0, std::memcmp(b.data(), pattern.data(), 32)) << "programmed word";
        } else {
            EXPECT_EQ(b, std::vector<uint8_t>(32, 0xFF)) << "erased page";
        }
    });
    ASSERT_TRUE(stm32_flash_write(page9 + 64, pattern.data(), 32));
    ASSERT_TRUE(stm32_flash_erasepage(9));
    // The erase in between makes this a real operation; over a word that already held the pattern,
    // the driver would succeed without programming.
    ASSERT_TRUE(stm32_flash_write(page9 + 64, pattern.data(), 32));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, Flash::Operation::program);
    EXPECT_EQ(seen[0].page, 9u);
    EXPECT_EQ(seen[0].address, page9 + 64);
    EXPECT_EQ(seen[1].kind, Flash::Operation::erase);
    EXPECT_EQ(seen[1].page, 9u);

    // The next power-on finds what the file holds.
    sim::Chip next;
    next.flash.attach_file(path.string());
    EXPECT_EQ(next.flash.cells(), chip.flash.cells());

    std::filesystem::resize_file(path, 4096);
    sim::Chip wrong;
    EXPECT_THROW(wrong.flash.attach_file(path.string()), std::runtime_error);
    std::filesystem::remove(path);
}

// ---- The driver -----------------------------------------------------------------------

TEST_F(FlashTest, Geometry) {
    EXPECT_EQ(stm32_flash_getnumpages(), 16u);
    EXPECT_EQ(stm32_flash_getpageaddr(0), 0x08000000u);
    EXPECT_EQ(stm32_flash_getpageaddr(8), 0x08100000u);
    EXPECT_EQ(stm32_flash_getpageaddr(15), 0x081E0000u);
    EXPECT_EQ(stm32_flash_getpageaddr(16), 0u);
    // The size does not depend on the page, so it says nothing about whether a page exists; for
    // page 16 the address of 0 does.
    for (uint32_t page : {0u, 15u, 16u, 0xFFFFFFFFu}) EXPECT_EQ(stm32_flash_getpagesize(page), 0x20000u);
}

TEST_F(FlashTest, PagesPastTheEndAreRefusedWithoutTouchingTheController) {
    trace();
    EXPECT_FALSE(stm32_flash_ispageerased(16));
    EXPECT_FALSE(stm32_flash_erasepage(16));
    EXPECT_FALSE(stm32_flash_erasepage(0xFFFFFFFF));
    EXPECT_TRUE(chip.bus.trace_log().empty());
}

TEST_F(FlashTest, BlankCheckStopsAtTheFirstProgrammedWord) {
    fill(0x081FFFFC, 4, 0x7F);
    fill(0x081C0000, 1, 0xFE);
    EXPECT_TRUE(stm32_flash_ispageerased(13));
    EXPECT_FALSE(stm32_flash_ispageerased(15)) << "its last word";
    chip.bus.trace(false, true);
    EXPECT_FALSE(stm32_flash_ispageerased(14));
    // Page 14 differs in its very first byte, so a single read settles it.
    EXPECT_EQ(chip.bus.trace_log().size(), 1u);
}

TEST_F(FlashTest, EraseWritesTheRegistersInOrder) {
    struct Case {
        uint32_t page, keyr, ccr_own, sr, cr;
        uint32_t sector;
    };
    // The pages on either side of the bank boundary: page 7 is sector 7 of bank 1, page 8 is
    // sector 0 of bank 2. For page 7 the two CR values below are 0x724 and 0x7A4, for page 8 they
    // are 0x24 and 0xA4.
    const Case cases[] = {{7, KEYR1, CCR1, SR1, CR1, 7}, {8, KEYR2, CCR2, SR2, CR2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page);
        const uint32_t start = stm32_flash_getpageaddr(c.page);
        fill(start, 0x20000, 0x00);
        rd(start + 0x1000); // a cached line that the erase must drop
        trace();
        ASSERT_TRUE(stm32_flash_erasepage(c.page));
        std::vector<std::pair<uint32_t, uint32_t>> writes, expected = {
                                                               {KEYR1, Flash::key1},
                                                               {KEYR1, Flash::key2},
                                                               {KEYR2, Flash::key1},
                                                               {KEYR2, Flash::key2},
                                                               {CCR1, ~0u},
                                                               {CCR2, ~0u},
                                                               {c.sr, ~0u},
                                                               {c.cr, c.sector << 8 | 0x24},
                                                               {c.cr, c.sector << 8 | 0x24 | 0x80},
                                                           };
        std::vector<uint32_t> invalidated;
        for (const auto &a : chip.bus.trace_log()) {
            if (a.kind != sim::Access::Write) continue;
            if (a.addr == DCIMVAC) {
                // At this point expected holds nine entries, without the lock. An invalidation
                // before START, or after the lock, would meet another count.
                EXPECT_EQ(writes.size(), expected.size()) << "invalidation after the erase";
                invalidated.push_back(a.value);
            } else {
                writes.emplace_back(a.addr, a.value);
            }
        }
        // Then the lock: bank 1's CR, then bank 2's, LOCK set read-modify-write.
        expected.push_back({CR1, reg(CR1)});
        expected.push_back({CR2, reg(CR2)});
        EXPECT_EQ(writes, expected);
        EXPECT_TRUE(reg(CR1) & reg(CR2) & Flash::CR_LOCK);
        // One invalidation per 32-byte line: 4096 for the page, in rising order.
        ASSERT_EQ(invalidated.size(), 0x20000u / 32);
        for (size_t i = 0; i < invalidated.size(); ++i) ASSERT_EQ(invalidated[i], start + 32 * i) << "line " << i;
    }
    EXPECT_EQ(chip.flash.erases(), 2u);
}

TEST_F(FlashTest, KeysGoOnlyToABankThatIsLocked) {
    // A key written to an open bank would lock it until power-on, so the driver has to leave bank
    // 1 alone here. The 2 unlocks below are this one and the driver's of bank 2.
    unlock_bank(0);
    trace();
    ASSERT_TRUE(stm32_flash_erasepage(9));
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    for (const auto &a : controller_writes())
        if (a.addr == KEYR1 || a.addr == KEYR2) keys.emplace_back(a.addr, a.value);
    EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, uint32_t>>{{KEYR2, Flash::key1}, {KEYR2, Flash::key2}}));
    EXPECT_EQ(chip.flash.unlocks(), 2u);
}

TEST_F(FlashTest, LockForcesTheWriteInABankWhoseQueueIsBusy) {
    unlock_bank(0);
    unlock_bank(1);
    // Nothing polls afterwards, so bank 2 is still busy when the lock is called.
    program_raw(page9, pattern);
    ASSERT_TRUE(reg(SR2) & Flash::SR_QW);
    trace();
    stm32_flash_lock();
    // Three writes: FW to bank 2 to push its queued data through, then LOCK to each bank. Bank 1
    // is idle and gets no FW.
    auto w = controller_writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].addr, CR2);
    EXPECT_TRUE(w[0].value & Flash::CR_FW);
    EXPECT_EQ(w[1].addr, CR1);
    EXPECT_FALSE(w[1].value & Flash::CR_FW);
    EXPECT_TRUE(w[1].value & Flash::CR_LOCK);
    EXPECT_EQ(w[2].addr, CR2);
    EXPECT_TRUE(w[2].value & Flash::CR_LOCK);
    EXPECT_EQ(cells(page9), pattern);
}

TEST_F(FlashTest, MisalignedWritesAreRefusedWithoutUnlocking) {
    // Among these are an address off by 16, half a flash word of data, and a misaligned address
    // that is refused even with nothing to write.
    const std::pair<uint32_t, uint32_t> cases[] = {{page1 + 16, 32}, {page1, 16}, {page1 + 4, 0}, {page1 + 1, 32}};
    for (auto [addr, len] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << addr << " " << len);
        trace();
        EXPECT_FALSE(stm32_flash_write(addr, pattern.data(), len));
        EXPECT_TRUE(chip.bus.trace_log().empty());
    }
    EXPECT_EQ(cells(page1), blank_word);
}

TEST_F(FlashTest, ZeroLengthWriteUnlocksLocksAndSucceeds) {
    trace();
    EXPECT_TRUE(stm32_flash_write(page1, pattern.data(), 0));
    EXPECT_EQ(chip.flash.unlocks(), 2u);
    EXPECT_TRUE(reg(CR1) & reg(CR2) & Flash::CR_LOCK);
    EXPECT_EQ(chip.flash.words_programmed(), 0u);
}

TEST_F(FlashTest, BlankDataOverBlankProgramsNothingAndLeavesTheWordProgrammable) {
    EXPECT_TRUE(stm32_flash_write(page1, blank_word.data(), 32));
    EXPECT_EQ(chip.flash.words_programmed(), 0u);
    EXPECT_TRUE(stm32_flash_write(page1, pattern.data(), 32));
    EXPECT_EQ(cells(page1), pattern);
    // Counts the pattern alone; the blank write before it started no operation that would have
    // used the word up.
    EXPECT_EQ(chip.flash.words_programmed(), 1u);
    EXPECT_TRUE(reg(CR1) & reg(CR2) & Flash::CR_LOCK);
    EXPECT_FALSE(reg(CR1) & Flash::CR_PG);
}

TEST_F(FlashTest, EqualDataOverAProgrammedWordSucceedsWithoutProgramming) {
    ASSERT_TRUE(stm32_flash_write(page9, pattern.data(), 32));
    EXPECT_TRUE(stm32_flash_write(page9, pattern.data(), 32));
    EXPECT_EQ(chip.flash.words_programmed(), 1u);
}

TEST_F(FlashTest, DifferentDataOverAProgrammedWordFailsAndKeepsTheWordsBefore) {
    ASSERT_TRUE(stm32_flash_write(page1 + 32, pattern.data(), 32));
    std::array<uint32_t, 24> data{};
    std::fill(data.begin(), data.end(), 0xC3C3C3C3);
    // Three flash words: the first is blank and gets programmed, the second holds other data and
    // stops the write, the third is not reached. The count of 2 below includes the setup write.
    EXPECT_FALSE(stm32_flash_write(page1, data.data(), 96));
    EXPECT_EQ(cells(page1),
              (Word{0xC3C3C3C3, 0xC3C3C3C3, 0xC3C3C3C3, 0xC3C3C3C3, 0xC3C3C3C3, 0xC3C3C3C3, 0xC3C3C3C3, 0xC3C3C3C3}));
    EXPECT_EQ(cells(page1 + 32), pattern);
    EXPECT_EQ(cells(page1 + 64), blank_word) << "nothing after the failing word";
    EXPECT_EQ(chip.flash.words_programmed(), 2u);
    EXPECT_TRUE(reg(CR1) & reg(CR2) & Flash::CR_LOCK);
}

TEST_F(FlashTest, AReadBackThatDiffersFailsTheWrite) {
    chip.flash.fail_word(page9 + 32);
    std::array<uint32_t, 16> data{};
    data.fill(0x600DF00D);
    EXPECT_FALSE(stm32_flash_write(page9, data.data(), 64));
    // The failing flash word counts as programmed: the operation ran, and the comparison with the
    // cells afterwards is what fails the call.
    EXPECT_EQ(chip.flash.words_programmed(), 2u);
    EXPECT_NE(cells(page9 + 32), blank_word);
    EXPECT_TRUE(reg(CR1) & reg(CR2) & Flash::CR_LOCK);
}

TEST_F(FlashTest, AnEraseThatLeavesCellsFails) {
    // Without a programmed word, an erase that leaves the cells as they were would still end in a
    // blank page and pass.
    fill(page9 + 0x100, 4, 0x00);
    chip.flash.fail_erase(9);
    EXPECT_FALSE(stm32_flash_erasepage(9));
    EXPECT_EQ(chip.flash.erases(), 1u);
    EXPECT_TRUE(stm32_flash_erasepage(10));
}

TEST_F(FlashTest, KeepUnlockedSkipsEveryUnlockAndLockUntilSwitchedOff) {
    // Counts key writes and CR writes that set LOCK since the trace was last cleared; other CR
    // writes are left out.
    auto key_or_lock_writes = [&] {
        size_t n = 0;
        for (const auto &a : controller_writes())
            n += a.addr == KEYR1 || a.addr == KEYR2 || ((a.addr == CR1 || a.addr == CR2) && (a.value & Flash::CR_LOCK));
        return n;
    };
    trace();
    stm32_flash_keep_unlocked(true);
    // Two keys for each of the two banks.
    EXPECT_EQ(key_or_lock_writes(), 4u);
    EXPECT_FALSE((reg(CR1) | reg(CR2)) & Flash::CR_LOCK);
    trace();
    stm32_flash_keep_unlocked(true);
    EXPECT_TRUE(chip.bus.trace_log().empty()) << "on twice";

    fill(page1, 4, 0);
    ASSERT_TRUE(stm32_flash_erasepage(1));
    // Page 1 and page 9 lie in different banks, so both banks are used without a key or a lock.
    ASSERT_TRUE(stm32_flash_write(page9, pattern.data(), 32));
    EXPECT_EQ(key_or_lock_writes(), 0u);
    EXPECT_FALSE((reg(CR1) | reg(CR2)) & Flash::CR_LOCK);
    EXPECT_EQ(chip.flash.unlocks(), 2u);

    trace();
    stm32_flash_keep_unlocked(false);
    EXPECT_EQ(key_or_lock_writes(), 2u);
    EXPECT_TRUE(reg(CR1) & reg(CR2) & Flash::CR_LOCK);
    trace();
    stm32_flash_keep_unlocked(false);
    EXPECT_TRUE(chip.bus.trace_log().empty()) << "off twice";
}

struct Tick {
    virtual_timer_t vt;
    unsigned count = 0;
};

// A timer set with chVTDoSetI() fires once, so the callback sets it again for 1000 further ticks.
// It runs in interrupt context, so the kernel lock is taken with the FromISR calls around the
// I-class function.
void fire(virtual_timer_t *vtp, void *p) {
    ++static_cast<Tick *>(p)->count;
    chSysLockFromISR();
    chVTDoSetI(vtp, 1000, fire, p);
    chSysUnlockFromISR();
}

// On the firmware thread with a 1 ms timer running: the tick goes on through an erase.
TEST(FlashOnTheBoard, TheTickRunsWhileAnErasePolls) {
    Board b;
    b.chip.core.startup_state();
    Tick tick;
    // These results are filled in on the firmware thread and checked here after run_for() returns.
    bool erased = false;
    sim::Time took = 0;
    unsigned ticks = 0;
    b.start([&] {
        kit_up();
        chVTObjectInit(&tick.vt);
        chSysLock();
        chVTDoSetI(&tick.vt, 1000, fire, &tick);
        chSysUnlock();
        sim::Time t0 = sim::Chip::current().clock.now();
        unsigned c0 = tick.count;
        erased = stm32_flash_erasepage(3);
        took = sim::Chip::current().clock.now() - t0;
        ticks = tick.count - c0;
    });
    // Leaves room for the 1.1 s erase; with less time the lambda would not get to set its results.
    b.run_for(sec(3));
    EXPECT_TRUE(erased);
    EXPECT_EQ(took, 1100000u);
    // 1100000 us at one tick per 1000 us make 1100. One fewer is allowed, as the last tick may
    // fall together with the end of the erase.
    EXPECT_GE(ticks, 1099u);
    EXPECT_LE(ticks, 1100u);
}

} // namespace
