// SPDX-License-Identifier: Apache-2.0
#include "board/stm32_util.h"

#include "hw/cortex.h"
#include "hw/core_regs.h"
#include "hw/mmio.h"
#include "hw/stm32h743.h"

namespace {
constexpr uint32_t dcache_line = 32;

// This board's RTC clock source (RTCSEL, bits 9:8): none. Anything else here would make the
// clock bring-up reset the backup domain at the next start, losing the boot-request word.
constexpr uint32_t RCC_BDCR_RTCSEL_BOARD = 0;
constexpr unsigned rtc_backup_count = 32;

bool backup_range_fits(uint8_t idx, uint8_t n) { return unsigned(idx) + n <= rtc_backup_count; }

uint32_t rtc_bkp(uint8_t i) { return RTC_BKP0R + 4u * i; }
} // namespace

// Both helpers refuse a range idx + n beyond RTC_BKP31R as a whole and touch nothing: no
// register, no word of v, not even the write-access steps. Past the last backup register the
// running index would reach other RTC registers and then memory that is not the RTC at all.
void get_rtc_backup(uint8_t idx, uint32_t *v, uint8_t n) {
    if (!backup_range_fits(idx, n)) return;
    for (uint8_t k = 0; k < n; ++k) v[k] = mmio_read32(rtc_bkp(uint8_t(idx + k)));
}

void set_rtc_backup(uint8_t idx, const uint32_t *v, uint8_t n) {
    if (!backup_range_fits(idx, n)) return;
    uint32_t bdcr = mmio_read32(RCC_BDCR);
    if (!(bdcr & RCC_BDCR_RTCEN)) {
        bdcr |= RCC_BDCR_RTCSEL_BOARD;
        mmio_write32(RCC_BDCR, bdcr);
        mmio_write32(RCC_BDCR, bdcr | RCC_BDCR_RTCEN);
    }
    // Left open: the clock bring-up opens it at every start anyway.
    mmio_write32(PWR_CR1, mmio_read32(PWR_CR1) | PWR_CR1_DBP);
    for (uint8_t k = 0; k < n; ++k) mmio_write32(rtc_bkp(uint8_t(idx + k)), v[k]);
}

uint32_t check_fast_reboot(void) {
    uint32_t word = 0;
    get_rtc_backup(0, &word, 1);
    return word;
}

void set_fast_reboot(uint32_t value) {
    // A start with no request pending must leave RCC, PWR and the RTC untouched.
    if (check_fast_reboot() == value) return;
    set_rtc_backup(0, &value, 1);
}

void stm32_cacheBufferInvalidate(uint32_t start, uint32_t len) {
    cortex_dsb();
    // Unsigned comparison against the end, as the callers pass a page start and length.
    for (uint32_t a = start; a < start + len; a += dcache_line) mmio_write32(SCB_DCIMVAC, a);
    cortex_dsb();
    cortex_isb();
}
