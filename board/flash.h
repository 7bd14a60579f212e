// SPDX-License-Identifier: Apache-2.0
// The embedded-flash controller driver: 16 pages of 128 KiB in two banks, programmed in
// 32-byte flash words. Page 0 holds the bootloader and is never erased or programmed here.
#pragma once

#include <stdint.h>

void stm32_flash_lock(void);
uint32_t stm32_flash_getpageaddr(uint32_t page);
uint32_t stm32_flash_getpagesize(uint32_t page);
uint32_t stm32_flash_getnumpages(void);
bool stm32_flash_ispageerased(uint32_t page);
bool stm32_flash_erasepage(uint32_t page);
// Programs len bytes at addr (both multiples of 32), skipping flash words that already hold
// the data; every other word must be blank. True when the whole range holds the data.
bool stm32_flash_write(uint32_t addr, const void *data, uint32_t len);
// Reads count words from addr on (within one bank) from the cells, not from a cached copy
// (their data-cache lines are dropped first), with the error correction watching: false if
// it had to correct (SNECCERR) or could not correct (DBECCERR) any of them. A power cut
// inside the operation that programmed or erased them leaves them so; a corrected torn word
// may have been corrected wrongly, so only a clean read counts.
bool stm32_flash_read_checked(uint32_t addr, uint32_t *words, uint32_t count);
// While on, the controller stays unlocked: erase and write neither unlock nor lock.
void stm32_flash_keep_unlocked(bool on);
