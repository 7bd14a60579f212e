// SPDX-License-Identifier: Apache-2.0
// Chip-level utilities: the RTC backup words and the boot-request word, and data-cache
// invalidation by address.
#pragma once

#include <stdint.h>

#define BOOT_REQUEST_STAY 0xB0070001u
#define BOOT_REQUEST_FAST 0xB0070002u

void get_rtc_backup(uint8_t idx, uint32_t *v, uint8_t n);
void set_rtc_backup(uint8_t idx, const uint32_t *v, uint8_t n);
uint32_t check_fast_reboot(void);
void set_fast_reboot(uint32_t value);

void stm32_cacheBufferInvalidate(uint32_t start, uint32_t len);
