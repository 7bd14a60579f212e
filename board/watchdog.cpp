// SPDX-License-Identifier: Apache-2.0
#include "board/watchdog.h"

#include "hw/mmio.h"
#include "hw/stm32h743.h"

uint32_t reset_reason;

// The flags are never cleared here (RMVF is never written), so a flag from an earlier reset
// is captured again at every later start.
void stm32_watchdog_save_reason(void) {
    if (reset_reason == 0) reset_reason = mmio_read32(RCC_RSR);
}

bool stm32_was_watchdog_reset(void) {
    stm32_watchdog_save_reason();
    return (reset_reason & RCC_RSR_IWDG1RSTF) != 0;
}
