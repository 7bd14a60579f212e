// SPDX-License-Identifier: Apache-2.0
// The application area: sectors from page 1, word reads, the 32-byte write buffer, and the
// bootloader's page out of reach of every flash function.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>

#include "board/flash.h"
#include "bootloader/support.h"
#include "sim/chip/chip.h"

using sim::Flash;

namespace {

constexpr uint32_t app = 0x08020000;
using Word = std::array<uint32_t, 8>;
constexpr uint32_t ff = 0xFFFFFFFF;

std::array<uint32_t, 64> numbered(uint32_t base) {
    std::array<uint32_t, 64> w;
    for (uint32_t i = 0; i < 64; ++i) w[i] = base + i;
    return w;
}
// The two bases differ in the top byte, so a cell shows which array and which index it came from:
// w[56] is 0xA0000038, w2[0] is 0xB0000000.
const auto w = numbered(0xA0000000), w2 = numbered(0xB0000000);
const std::array<uint32_t, 8> blanks = {ff, ff, ff, ff, ff, ff, ff, ff};

class AreaTest : public ::testing::Test {
  protected:
    // The area's variables are globals that outlive each chip, so they are cleared before
    // flash_init() sets them again. The recorder is attached last, so ops starts with the test's
    // own operations.
    AreaTest() {
        chip.core.startup_state();
        reset_area();
        flash_init();
        chip.flash.on_operation([this](const Flash::Operation &op) { ops.push_back(op); });
    }
    // The driver's unlocked setting also outlives a test. This body runs before the chip member is
    // destroyed, so the driver still has a controller to lock.
    ~AreaTest() override { stm32_flash_keep_unlocked(false); }

    // The area's state as a power-on leaves it.
    static void reset_area() {
        fbuf = {};
        flash_base_page = 0;
        num_pages = 0;
    }
    std::vector<uint32_t> programmed() const {
        std::vector<uint32_t> offsets;
        for (const auto &op : ops)
            if (op.kind == Flash::Operation::program) offsets.push_back(op.address - app);
        return offsets;
    }
    size_t erases_of(uint32_t page) const {
        size_t n = 0;
        for (const auto &op : ops) n += op.kind == Flash::Operation::erase && op.page == page;
        return n;
    }
    Word cells(uint32_t offset) {
        Word v;
        std::memcpy(v.data(), &chip.flash.cells()[app - Flash::mem_base + offset], 32);
        return v;
    }
    void fill(uint32_t addr, uint32_t len, uint8_t v) {
        std::memset(&chip.flash.cells()[addr - Flash::mem_base], v, len);
    }

    sim::Chip chip;
    std::vector<Flash::Operation> ops;
};

TEST_F(AreaTest, InitPutsTheAreaAfterTheBootloaderPage) {
    EXPECT_EQ(flash_base_page, 1u);
    EXPECT_EQ(num_pages, 16u);
    // Sixteen pages less the bootloader's leave sectors 0 to 14. Sector 0xFFFFFFFF plus the base
    // page 1 wraps to page 0, so a range check on that sum alone would let it through.
    const std::pair<uint32_t, uint32_t> sizes[] = {{0, 131072}, {14, 131072}, {15, 0}, {16, 0}, {0xFFFFFFFF, 0}};
    for (auto [sector, size] : sizes) EXPECT_EQ(flash_func_sector_size(sector), size) << sector;

    uint32_t total = 0;
    for (uint32_t i = 0; flash_func_sector_size(i); ++i) total += flash_func_sector_size(i);
    EXPECT_EQ(total, 0x1E0000u);

    fill(app, 4, 0x12);
    fill(app + 0x1E0000 - 4, 4, 0x34);
    EXPECT_EQ(flash_func_read_word(0), 0x12121212u);
    EXPECT_EQ(flash_func_read_word(0x1E0000 - 4), 0x34343434u);
    EXPECT_EQ(flash_func_read_word(4), ff);

    reset_area();
    EXPECT_EQ(flash_func_sector_size(0), 0u) << "before flash_init";
}

TEST_F(AreaTest, EraseSector) {
    struct Case {
        uint32_t sector;
        bool force, written, result;
        size_t erases; // of page sector + 1
    };
    const Case cases[] = {
        {0, false, false, true, 0},
        {0, true, false, true, 1},
        {3, false, true, true, 1},
        {14, true, true, true, 1},
        {15, true, false, false, 0},
        {15, false, false, false, 0},
        {0xFFFFFFFF, false, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "sector " << c.sector << (c.force ? " forced" : ""));
        ops.clear();
        uint64_t unlocks = chip.flash.unlocks();
        // Just the sector's last word is made non-blank, so an unforced erase has to scan to the
        // very end to see it. For sector 3 that word is at 0x0809FFFC.
        if (c.written) fill(app + c.sector * 0x20000 + 0x1FFFC, 4, 0);
        EXPECT_EQ(flash_func_erase_sector(c.sector, c.force), c.result);
        // For sector 0xFFFFFFFF the sum wraps to 0, so that row looks for an erase of the
        // bootloader's page.
        EXPECT_EQ(erases_of(c.sector + 1), c.erases);
        EXPECT_EQ(ops.size(), c.erases);
        if (!c.erases) {
            EXPECT_EQ(chip.flash.unlocks(), unlocks) << "the controller untouched";
        }
    }
}

TEST_F(AreaTest, EraseFailsWhenTheSectorStaysProgrammed) {
    fill(app + 5 * 0x20000, 4, 0);
    // Sector 5 is page 6. Both calls start an erase, hence the count of 2 below, and return false
    // because the zeroed word is still there afterwards.
    chip.flash.fail_erase(6);
    EXPECT_FALSE(flash_func_erase_sector(5, false));
    EXPECT_FALSE(flash_func_erase_sector(5, true));
    EXPECT_EQ(erases_of(6), 2u);
}

TEST_F(AreaTest, KeepUnlockedForwardsToTheDriver) {
    flash_set_keep_unlocked(true);
    // One unlock per bank. The erase and the write that follow leave the count at 2, since they
    // find both banks open.
    EXPECT_EQ(chip.flash.unlocks(), 2u);
    ASSERT_TRUE(flash_func_erase_sector(2, true));
    ASSERT_TRUE(flash_func_write_words(0, w.data(), 8));
    EXPECT_EQ(chip.flash.unlocks(), 2u);
    flash_set_keep_unlocked(false);
    EXPECT_TRUE(chip.flash.registers().value(Flash::CR) & Flash::CR_LOCK);
    EXPECT_TRUE(chip.flash.registers().value(Flash::CR + Flash::bank2) & Flash::CR_LOCK);
}

TEST_F(AreaTest, WriteWordsNeedsWholeFlashWords) {
    EXPECT_TRUE(flash_func_write_words(32, w.data(), 16));
    EXPECT_EQ(programmed(), (std::vector<uint32_t>{32, 64}));
    EXPECT_FALSE(flash_func_write_words(4, w.data(), 8));
    EXPECT_FALSE(flash_func_write_words(128, w.data(), 7));
    EXPECT_EQ(programmed().size(), 2u);
}

// A conversation with the write buffer: each step's result and the buffer after it, then
// which flash words were programmed and what they hold.
struct Step {
    // To continue a non-empty buffer, this has to equal the buffer's offset plus 4 bytes per word
    // held: after 3 words at 0, that is 12. A flush does not use it.
    uint32_t offset;
    const uint32_t *words; // nullptr: flash_write_flush()
    uint8_t n;
    bool result;
    // 63 words are seven full flash words with 7 left over, so 7 stay buffered. In the table a
    // failed write or flush leaves 0.
    uint8_t count_after;
};
struct BufferCase {
    const char *what;
    std::function<void(sim::Chip &)> setup;
    std::vector<Step> steps;
    // Offsets in order of programming. A flash word that the model was told to fail is listed too,
    // since its operation still takes place.
    std::vector<uint32_t> programmed;
    std::vector<std::pair<uint32_t, Word>> holds;
};

// GoogleTest finds this through the argument's namespace and prints the case's text in place of
// its raw bytes, so it has to stay beside BufferCase.
void PrintTo(const BufferCase &c, std::ostream *os) { *os << c.what; }

Word words_of(const uint32_t *p) {
    Word v;
    std::copy(p, p + 8, v.begin());
    return v;
}

// The rows copy values out of w, w2 and blanks while the program starts, so the table has to stay
// below them in this file. In the 20-word row the flash word at 0 succeeds, the one at 32 fails
// and the last 4 words are dropped, so the flush after it has nothing to do. The rows that put 2
// or 3 words at offset 4 show that a misaligned start is accepted while words are being collected
// and fails once they have to be written.
const BufferCase buffer_cases[] = {
    {"64 words", {}, {{0, w.data(), 64, true, 0}}, {0, 32, 64, 96, 128, 160, 192, 224}, {{224, words_of(&w[56])}}},
    {"63 words, then the 64th",
     {},
     {{0, w.data(), 63, true, 7}, {252, w2.data(), 1, true, 0}},
     {0, 32, 64, 96, 128, 160, 192, 224},
     {{224, {w[56], w[57], w[58], w[59], w[60], w[61], w[62], w2[0]}}}},
    {"3 words, then 8 elsewhere",
     {},
     {{0, w.data(), 3, true, 3}, {64, w2.data(), 8, true, 0}},
     {0, 64},
     {{0, {w[0], w[1], w[2], ff, ff, ff, ff, ff}}, {64, words_of(w2.data())}}},
    {"8 words at offset 4 on an empty buffer", {}, {{4, w.data(), 8, false, 0}}, {}, {}},
    {"0 words on an empty buffer", {}, {{100, w.data(), 0, true, 0}}, {}, {}},
    {"0 words continuing the buffer", {}, {{0, w.data(), 3, true, 3}, {12, w.data(), 0, true, 3}}, {}, {}},
    {"0 words elsewhere flush the buffer",
     {},
     {{0, w.data(), 3, true, 3}, {64, w.data(), 0, true, 0}},
     {0},
     {{0, {w[0], w[1], w[2], ff, ff, ff, ff, ff}}}},
    {"0 words elsewhere give the failed flush", {}, {{4, w.data(), 3, true, 3}, {64, w.data(), 0, false, 0}}, {}, {}},
    {"a failed flush takes none of the new words",
     {},
     {{4, w.data(), 3, true, 3}, {64, w2.data(), 2, false, 0}},
     {},
     {}},
    {"a flash word that fails drops the rest of the call",
     [](sim::Chip &c) { c.flash.fail_word(app + 32); },
     {{0, w.data(), 20, false, 0}, {0, nullptr, 0, true, 0}},
     {0, 32},
     {}},
    {"flush of an empty buffer", {}, {{0, nullptr, 0, true, 0}}, {}, {}},
    {"flush of a partial buffer writes the fill",
     {},
     {{32, w.data(), 2, true, 2}, {0, nullptr, 0, true, 0}},
     {32},
     {{32, {w[0], w[1], ff, ff, ff, ff, ff, ff}}}},
    {"a failed flush drops the words",
     {},
     {{4, w.data(), 2, true, 2}, {0, nullptr, 0, false, 0}, {0, nullptr, 0, true, 0}},
     {},
     {}},
    {"eight blank words leave the flash word programmable",
     {},
     {{0, blanks.data(), 8, true, 0}, {0, w.data(), 8, true, 0}},
     {0},
     {{0, words_of(w.data())}}},
};

class BufferTest : public AreaTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(BufferTest, Conversation) {
    const BufferCase &c = GetParam();
    if (c.setup) c.setup(chip);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        bool r = s.words ? flash_write_buffer(s.offset, s.words, s.n) : flash_write_flush();
        EXPECT_EQ(r, s.result);
        // Checked after failed steps too: a failure must not leave words behind that a later flush
        // would write.
        EXPECT_EQ(fbuf.count, s.count_after);
    }
    EXPECT_EQ(programmed(), c.programmed);
    for (const auto &[offset, word] : c.holds) EXPECT_EQ(cells(offset), word) << offset;
    // Whatever was not programmed is still blank.
    for (uint32_t off = 0; off < 512; off += 32) {
        bool prog = std::find(c.programmed.begin(), c.programmed.end(), off) != c.programmed.end();
        if (!prog) {
            EXPECT_EQ(cells(off), blanks) << off;
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<BufferCase> &param) {
    std::string name;
    // Test names may hold letters, digits and underscores and must differ within the suite, so two
    // texts may not differ in punctuation alone. The cast keeps std::isalnum from getting a
    // negative value.
    for (const char *p = param.param.what; *p; ++p) name += std::isalnum(uint8_t(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferTest, ::testing::ValuesIn(buffer_cases), case_name);

TEST_F(AreaTest, TheBufferedOffsetIsWhereTheBufferBecameNonEmpty) {
    // Eight of the nine words are programmed at 0; the ninth starts a new buffer at 32, with the
    // fill behind it.
    ASSERT_TRUE(flash_write_buffer(0, w.data(), 9));
    EXPECT_EQ(fbuf.count, 1u);
    EXPECT_EQ(fbuf.offset, 32u);
    EXPECT_EQ(fbuf.words[0], w[8]);
    EXPECT_EQ(fbuf.words[1], ff);
}

// Whatever the arguments, no function of the area or the driver erases or programs page 0.
TEST_F(AreaTest, TheBootloaderPageIsOutOfReach) {
    // Offsets are added to 0x08020000 in 32 bits, so large ones wrap below the area: 0xFFFE0000
    // gives 0x08000000, 0xFFFFFFE0 gives 0x0801FFE0 and 0xF7FE0000 gives 0. The huge length wraps
    // the end address instead, to 0x0801FFE0, below the start.
    const std::pair<const char *, std::function<bool()>> hostile[] = {
        {"erase sector 0xFFFFFFFF", [] { return flash_func_erase_sector(0xFFFFFFFF, true); }},
        {"erase sector 0xFFFFFFFF unforced", [] { return flash_func_erase_sector(0xFFFFFFFF, false); }},
        {"erase sector 15", [] { return flash_func_erase_sector(15, true); }},
        {"erase sector 0x80000000", [] { return flash_func_erase_sector(0x80000000, true); }},
        {"erase sector 0 before flash_init",
         [] {
             // The area is set up again before returning, as the rows after this one need it.
             reset_area();
             bool r = flash_func_erase_sector(0, true);
             flash_init();
             return r;
         }},
        {"write words at the base of flash", [] { return flash_func_write_words(0xFFFE0000, w.data(), 8); }},
        {"write words across into page 1", [] { return flash_func_write_words(0xFFFFFFE0, w.data(), 16); }},
        {"write words past the end of flash", [] { return flash_func_write_words(0x1E0000, w.data(), 8); }},
        {"write words at address 0", [] { return flash_func_write_words(0xF7FE0000, w.data(), 8); }},
        {"buffer at the base of flash", [] { return flash_write_buffer(0xFFFE0000, w.data(), 8); }},
        {"buffer across into page 1", [] { return flash_write_buffer(0xFFFFFFE0, w.data(), 16); }},
        {"buffer then flush at the last bootloader word",
         [] { return flash_write_buffer(0xFFFFFFE0, w.data(), 1) && flash_write_flush(); }},
        {"driver erase of page 0", [] { return stm32_flash_erasepage(0); }},
        {"driver write at 0x08000000", [] { return stm32_flash_write(0x08000000, w.data(), 32); }},
        {"driver write across into page 1", [] { return stm32_flash_write(0x0801FFE0, w.data(), 64); }},
        {"driver write wrapping the address space", [] { return stm32_flash_write(0xFFFFFFE0, w.data(), 64); }},
        {"driver write with a huge length", [] { return stm32_flash_write(0x08020000, w.data(), 0xFFFFFFE0); }},
    };
    fill(0x08000000, 0x20000, 0x5A); // the bootloader, not blank and not our data
    const std::vector<uint8_t> before(chip.flash.cells().begin(), chip.flash.cells().begin() + 0x20000);
    // In the second round the controller is kept unlocked, so a closed lock cannot be what stops a
    // call.
    for (bool unlocked : {false, true}) {
        flash_set_keep_unlocked(unlocked);
        for (const auto &[what, call] : hostile) {
            SCOPED_TRACE(testing::Message() << what << (unlocked ? ", kept unlocked" : ""));
            // Each call starts with an empty buffer, so a word left by one row cannot decide the
            // next.
            fbuf = {};
            EXPECT_FALSE(call());
            EXPECT_EQ(fbuf.count, 0u);
        }
    }
    // This covers every page: a call that straddles the boundary must not program its part in page
    // 1 either.
    EXPECT_TRUE(ops.empty());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), chip.flash.cells().begin()));
}

} // namespace
