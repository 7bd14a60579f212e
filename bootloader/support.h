// SPDX-License-Identifier: Apache-2.0
// The support unit: the port multiplexer, the indicator pins, the application flash area
// and the chip identity. Its parts live in support_*.cpp.
#pragma once

#include <stdint.h>

#include "board/memory_map.h"
#include "kit/drivers/hal.h"

// ---- Port multiplexer (support_ports.cpp) ----------------------------------------------

extern BaseChannel *const uarts[4];
extern uint8_t last_uart;
extern int8_t locked_uart;
extern SerialConfig sercfg;

void init_uarts(void);
// The next byte (0 to 255), or -1 when none came within timeout_ms on any port it polled.
int cin(unsigned timeout_ms);
// Four bytes, least significant first: 0, or -1 (the bytes taken are lost).
int cin_word(uint32_t *word, unsigned timeout_ms);
void cout(const uint8_t *data, uint32_t len);
// Marks what has been written to the port last read so far; cin_after_mark then says
// whether the byte cin gave last came on that port after all of it had left the board, as
// a host's answer to it does.
void cout_mark(void);
bool cin_after_mark(void);
void lock_bl_port(void);
// Restarts the UART last read at the new rate; on the USB port nothing changes. A rate the
// UART cannot produce from its 100 MHz kernel clock (below 1526 or above 6250000, 0 among
// them) is refused: the UART keeps its present speed.
void port_setbaud(uint32_t baudrate);
bool cin_data(uint8_t *data, uint8_t len, unsigned timeout_ms);
void thread_sleep_ms(uint32_t ms);

// ---- Indicators (support_leds.cpp) -----------------------------------------------------

void led_on(unsigned led);
void led_off(unsigned led);
void led_toggle(unsigned led);

// ---- Application flash area (support_flash.cpp) ---------------------------------------

void flash_init(void);
void flash_set_keep_unlocked(bool on);
uint32_t flash_func_read_word(uint32_t offset);
// Reads count words from offset on from the cells themselves; false if the flash's error
// correction had to correct, or could not correct, any of them.
bool flash_func_read_checked(uint32_t offset, uint32_t *words, uint8_t count);
bool flash_func_write_words(uint32_t offset, const uint32_t *words, uint8_t count);
uint32_t flash_func_sector_size(uint32_t sector);
bool flash_func_erase_sector(uint32_t sector, bool force);
bool flash_write_buffer(uint32_t offset, const uint32_t *words, uint8_t n);
bool flash_write_flush(void);
// Empties the write buffer without writing its words.
void flash_write_discard(void);

struct flash_word_buffer {
    uint32_t words[FLASH_WORD_WORDS];
    uint32_t offset;
    uint8_t count;
};
extern flash_word_buffer fbuf;
extern uint32_t flash_base_page;
extern uint16_t num_pages;

// ---- Chip identity (support_chip.cpp) --------------------------------------------------

uint32_t get_mcu_id(void);
uint32_t get_mcu_desc(uint32_t max, uint8_t *buf);
uint32_t flash_func_read_sn(uint32_t offset);
uint32_t flash_func_read_otp(uint32_t index);
