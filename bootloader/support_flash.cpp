// SPDX-License-Identifier: Apache-2.0
// The application area over the flash driver: word reads and writes by offset from its base,
// sectors numbered from 0, and the 32-byte write buffer that programs each flash word once.
#include <string.h>

#include "board/flash.h"
#include "board/memory_map.h"
#include "bootloader/support.h"
#include "hw/mmio.h"

namespace {
constexpr uint8_t words_per_flash_word = FLASH_WORD_WORDS;
} // namespace

flash_word_buffer fbuf;
uint32_t flash_base_page;
uint16_t num_pages;

void flash_init(void) {
    num_pages = uint16_t(stm32_flash_getnumpages());
    uint32_t reserved = 0;
    while (flash_base_page < num_pages) {
        reserved += stm32_flash_getpagesize(flash_base_page);
        flash_base_page++;
        if (reserved >= BOOTLOADER_SIZE) break;
    }
}

void flash_set_keep_unlocked(bool on) { stm32_flash_keep_unlocked(on); }

uint32_t flash_func_read_word(uint32_t offset) { return mmio_read32(APP_BASE + offset); }

bool flash_func_read_checked(uint32_t offset, uint32_t *words, uint8_t count) {
    return stm32_flash_read_checked(APP_BASE + offset, words, count);
}

bool flash_func_write_words(uint32_t offset, const uint32_t *words, uint8_t count) {
    return stm32_flash_write(APP_BASE + offset, words, 4u * count);
}

uint32_t flash_func_sector_size(uint32_t sector) {
    if (sector < uint32_t(num_pages) - flash_base_page) return stm32_flash_getpagesize(sector + flash_base_page);
    return 0;
}

bool flash_func_erase_sector(uint32_t sector, bool force) {
    // Past the last sector, sector + base page would wrap onto the bootloader's page.
    if (flash_func_sector_size(sector) == 0) return false;
    uint32_t page = sector + flash_base_page;
    if (!force && stm32_flash_ispageerased(page)) return true;
    return stm32_flash_erasepage(page);
}

bool flash_write_flush(void) {
    if (fbuf.count == 0) return true;
    fbuf.count = 0; // first, so that a failed write leaves the buffer empty
    return flash_func_write_words(fbuf.offset, fbuf.words, words_per_flash_word);
}

void flash_write_discard(void) { fbuf.count = 0; }

bool flash_write_buffer(uint32_t offset, const uint32_t *words, uint8_t n) {
    if (fbuf.count > 0 && offset != fbuf.offset + 4u * fbuf.count && !flash_write_flush()) return false;
    while (n > 0) {
        if (fbuf.count == 0) {
            fbuf.offset = offset;
            memset(fbuf.words, 0xFF, sizeof fbuf.words);
        }
        uint8_t take = uint8_t(words_per_flash_word - fbuf.count);
        if (take > n) take = n;
        memcpy(&fbuf.words[fbuf.count], words, 4u * take);
        fbuf.count = uint8_t(fbuf.count + take);
        offset += 4u * take;
        words += take;
        n = uint8_t(n - take);
        if (fbuf.count == words_per_flash_word && !flash_write_flush()) return false;
    }
    return true;
}
