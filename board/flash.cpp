// SPDX-License-Identifier: Apache-2.0
#include "board/flash.h"

#include <string.h>

#include "board/memory_map.h"
#include "board/stm32_util.h"
#include "hw/cortex.h"
#include "hw/mmio.h"
#include "hw/stm32h743.h"

namespace {

// The two banks' control and status bits sit at the same places: bank 1's names serve both.
constexpr uint32_t FLASH_CR_LOCK = FLASH_CR1_LOCK1, FLASH_CR_PG = FLASH_CR1_PG1, FLASH_CR_SER = FLASH_CR1_SER1,
                   FLASH_CR_FW = FLASH_CR1_FW1, FLASH_CR_START = FLASH_CR1_START1;
constexpr uint32_t FLASH_CR_PSIZE_X32 = 2u << FLASH_CR1_PSIZE1_SHIFT;
constexpr uint32_t FLASH_CR_SNB_SHIFT = FLASH_CR1_SNB1_SHIFT;
constexpr uint32_t FLASH_SR_BSY = FLASH_SR1_BSY1, FLASH_SR_WBNE = FLASH_SR1_WBNE1, FLASH_SR_QW = FLASH_SR1_QW1;
constexpr uint32_t FLASH_SR_ECC = FLASH_SR1_SNECCERR1 | FLASH_SR1_DBECCERR1;
constexpr uint32_t FLASH_CCR_CLR_ECC = FLASH_CCR1_CLR_SNECCERR1 | FLASH_CCR1_CLR_DBECCERR1;
constexpr uint32_t all_flags = 0xFFFFFFFF; // written to CCR: clears every status flag

// The controller accepts the keys only in this order, KEY1 and then KEY2, for each bank
// separately.
constexpr uint32_t FLASH_KEY1 = 0x45670123, FLASH_KEY2 = 0xCDEF89AB;

// Page 0 holds the bootloader; nothing here may erase or program it.
constexpr uint32_t first_free_page = BOOTLOADER_SIZE / FLASH_PAGE_SIZE;
constexpr uint32_t flash_end = FLASH_MEM_BASE + FLASH_MEM_SIZE;

// Bank 2's registers lie 0x100 above bank 1's, so a bank's register is found by offset.
constexpr uint32_t bank_stride = FLASH_CR2 - FLASH_CR1;
// The stride is taken from the control registers alone, so the build must fail if the key, status
// or clear registers are spaced differently.
static_assert(FLASH_KEYR2 - FLASH_KEYR1 == bank_stride && FLASH_SR2 - FLASH_SR1 == bank_stride &&
              FLASH_CCR2 - FLASH_CCR1 == bank_stride);
uint32_t flash_keyr(unsigned bank) { return FLASH_KEYR1 + bank * bank_stride; }
uint32_t flash_cr(unsigned bank) { return FLASH_CR1 + bank * bank_stride; }
uint32_t flash_sr(unsigned bank) { return FLASH_SR1 + bank * bank_stride; }
uint32_t flash_ccr(unsigned bank) { return FLASH_CCR1 + bank * bank_stride; }

// While this is set, both stm32_flash_unlock and stm32_flash_lock return at once, so the erase and
// write paths need no test of their own.
bool flash_keep_unlocked = false;

// Returns once bank 1 and then bank 2 have been seen idle. If bank 2 is still busy, the loop
// starts again with bank 1. The barrier first completes outstanding writes, so the status read
// reflects them.
void stm32_flash_wait_idle(void) {
    const uint32_t busy = FLASH_SR_BSY | FLASH_SR_WBNE | FLASH_SR_QW;
    cortex_dsb();
    do {
        mmio_wait_clear(FLASH_SR1, busy);
    } while (mmio_read32(FLASH_SR2) & busy);
}

void stm32_flash_unlock(void) {
    if (flash_keep_unlocked) return;
    stm32_flash_wait_idle();
    // A key written to an unlocked bank is a wrong sequence, which locks it until reset.
    for (unsigned bank = 0; bank < 2; ++bank) {
        if (mmio_read32(flash_cr(bank)) & FLASH_CR_LOCK) {
            mmio_write32(flash_keyr(bank), FLASH_KEY1);
            mmio_write32(flash_keyr(bank), FLASH_KEY2);
        }
    }
}

unsigned bank_of_address(uint32_t addr) { return addr - FLASH_MEM_BASE < FLASH_BANK_SIZE ? 0 : 1; }

// Copies the bytes because data may have any alignment; index counts 32-bit words.
uint32_t data_word(const void *data, uint32_t index) {
    uint32_t w;
    memcpy(&w, static_cast<const uint8_t *>(data) + 4 * index, 4);
    return w;
}

bool flash_word_equals(uint32_t addr, const void *data) {
    for (uint32_t i = 0; i < FLASH_WORD_WORDS; ++i)
        if (mmio_read32(addr + 4 * i) != data_word(data, i)) return false;
    return true;
}

bool flash_word_blank(uint32_t addr) {
    for (uint32_t i = 0; i < FLASH_WORD_WORDS; ++i)
        if (mmio_read32(addr + 4 * i) != FLASH_ERASED_WORD) return false;
    return true;
}

// One flash word: skipped when it already holds the data, else programmed over blank cells
// and read back.
bool program_flash_word(uint32_t addr, const void *data) {
    if (flash_word_equals(addr, data)) return true;
    if (!flash_word_blank(addr)) return false;
    unsigned bank = bank_of_address(addr);
    stm32_flash_wait_idle();
    mmio_write32(flash_ccr(bank), all_flags);
    mmio_set32(flash_cr(bank), FLASH_CR_PG);
    for (uint32_t i = 0; i < FLASH_WORD_WORDS; ++i) {
        mmio_wait_clear(flash_sr(bank), FLASH_SR_BSY | FLASH_SR_QW);
        mmio_write32(addr + 4 * i, data_word(data, i));
    }
    cortex_dsb();
    stm32_flash_wait_idle();
    mmio_write32(flash_ccr(bank), all_flags);
    mmio_clear32(flash_cr(bank), FLASH_CR_PG);
    return flash_word_equals(addr, data);
}

// Inside the pages that may be changed, without wrapping past the end of the address space.
bool writable_range(uint32_t addr, uint32_t len) {
    return addr >= APP_BASE && addr <= flash_end && len <= flash_end - addr;
}

} // namespace

void stm32_flash_lock(void) {
    if (flash_keep_unlocked) return;
    for (unsigned bank = 0; bank < 2; ++bank)
        if (mmio_read32(flash_sr(bank)) & FLASH_SR_QW) mmio_set32(flash_cr(bank), FLASH_CR_FW);
    // Both banks must finish before LOCK is set, as it closes their control registers until the
    // keys are written again.
    stm32_flash_wait_idle();
    mmio_set32(FLASH_CR1, FLASH_CR_LOCK);
    mmio_set32(FLASH_CR2, FLASH_CR_LOCK);
}

uint32_t stm32_flash_getpageaddr(uint32_t page) {
    return page < FLASH_PAGES ? FLASH_MEM_BASE + page * FLASH_PAGE_SIZE : 0;
}

uint32_t stm32_flash_getpagesize(uint32_t) { return FLASH_PAGE_SIZE; }

uint32_t stm32_flash_getnumpages(void) { return FLASH_PAGES; }

bool stm32_flash_ispageerased(uint32_t page) {
    if (page >= FLASH_PAGES) return false;
    uint32_t start = stm32_flash_getpageaddr(page);
    for (uint32_t off = 0; off < FLASH_PAGE_SIZE; off += 4)
        if (mmio_read32(start + off) != FLASH_ERASED_WORD) return false;
    return true;
}

bool stm32_flash_erasepage(uint32_t page) {
    if (page >= FLASH_PAGES || page < first_free_page) return false;
    stm32_flash_wait_idle();
    stm32_flash_unlock();
    mmio_write32(FLASH_CCR1, all_flags);
    mmio_write32(FLASH_CCR2, all_flags);
    unsigned bank = page >= FLASH_PAGES_PER_BANK ? 1 : 0;
    uint32_t sector = page - bank * FLASH_PAGES_PER_BANK;
    mmio_write32(flash_sr(bank), all_flags);
    stm32_flash_wait_idle();
    mmio_write32(flash_cr(bank), (sector << FLASH_CR_SNB_SHIFT) | FLASH_CR_PSIZE_X32 | FLASH_CR_SER);
    mmio_set32(flash_cr(bank), FLASH_CR_START);
    mmio_wait_clear(flash_sr(bank), FLASH_SR_QW);
    stm32_flash_wait_idle();
    // Lines of the page cached before the erase would hide it from the blank check.
    stm32_cacheBufferInvalidate(stm32_flash_getpageaddr(page), FLASH_PAGE_SIZE);
    stm32_flash_lock();
    return stm32_flash_ispageerased(page);
}

bool stm32_flash_write(uint32_t addr, const void *data, uint32_t len) {
    if (addr % FLASH_WORD_SIZE || len % FLASH_WORD_SIZE) return false;
    if (!writable_range(addr, len)) return false;
    stm32_flash_unlock();
    bool ok = true;
    for (uint32_t off = 0; ok && off < len; off += FLASH_WORD_SIZE)
        ok = program_flash_word(addr + off, static_cast<const uint8_t *>(data) + off);
    stm32_flash_lock();
    return ok;
}

bool stm32_flash_read_checked(uint32_t addr, uint32_t *words, uint32_t count) {
    unsigned bank = bank_of_address(addr);
    stm32_cacheBufferInvalidate(addr, 4 * count);
    // Old error flags are cleared first, so a flag seen after the loop belongs to this read. Only
    // this bank's flags are checked, which is why the range must not cross into the other bank.
    mmio_write32(flash_ccr(bank), FLASH_CCR_CLR_ECC);
    for (uint32_t i = 0; i < count; ++i) words[i] = mmio_read32(addr + 4 * i);
    return !(mmio_read32(flash_sr(bank)) & FLASH_SR_ECC);
}

void stm32_flash_keep_unlocked(bool on) {
    if (on == flash_keep_unlocked) return;
    if (on) {
        stm32_flash_unlock(); // the flag is still false, so this really unlocks
        flash_keep_unlocked = true;
    } else {
        // The flag must drop first, or stm32_flash_lock would return without locking.
        flash_keep_unlocked = false;
        stm32_flash_lock();
    }
}
