// SPDX-License-Identifier: Apache-2.0
// The board's memory map: every address and size the firmware relies on, written once. The
// linker's layout (board_layout.ld) gives the bootloader's page and RAM0 again in its own
// terms; configuring the build fails when the two disagree (cmake/board_layout.cmake).
#pragma once

#include <stdint.h>

// Internal flash: two banks of eight 128 KiB sectors (the flash driver's pages), programmed
// in 32-byte flash words. FLASH_BASE in the chip header is the controller's registers.
constexpr uint32_t FLASH_MEM_BASE = 0x08000000, FLASH_MEM_SIZE = 0x200000;
constexpr uint32_t FLASH_BANK_SIZE = 0x100000;
constexpr uint32_t FLASH_PAGE_SIZE = 0x20000;
constexpr uint32_t FLASH_PAGES = FLASH_MEM_SIZE / FLASH_PAGE_SIZE;
constexpr uint32_t FLASH_PAGES_PER_BANK = FLASH_BANK_SIZE / FLASH_PAGE_SIZE;
constexpr uint32_t FLASH_WORD_SIZE = 32, FLASH_WORD_WORDS = FLASH_WORD_SIZE / 4;
constexpr uint32_t FLASH_ERASED_WORD = 0xFFFFFFFF; // what every word of a blank sector reads

// The bootloader's page: the first, where the core fetches its vector table at reset.
constexpr uint32_t BOOTLOADER_BASE = FLASH_MEM_BASE;
constexpr uint32_t BOOTLOADER_SIZE = 0x20000;

// The application area: the rest of the flash, from the page after the bootloader's. Its
// size is the image capacity the board reports.
constexpr uint32_t APP_BASE = BOOTLOADER_BASE + BOOTLOADER_SIZE;
constexpr uint32_t APP_SIZE = FLASH_MEM_BASE + FLASH_MEM_SIZE - APP_BASE;
static_assert(BOOTLOADER_SIZE % FLASH_PAGE_SIZE == 0, "the application area must start a page");

// RAM0, the data TCM: the bootloader's stacks, data and bss.
constexpr uint32_t RAM0_BASE = 0x20000000, RAM0_SIZE = 0x20000;
// SRAM4: the region the MPU's region 5 describes for the application.
constexpr uint32_t SRAM4_BASE = 0x38000000, SRAM4_SIZE = 0x10000;

// The chip's unique ID in system memory: 96 bits, three words.
constexpr uint32_t UID_BASE = 0x1FF1E800, UID_SIZE = 12;
