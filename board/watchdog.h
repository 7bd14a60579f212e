// SPDX-License-Identifier: Apache-2.0
// The cause of the last reset, as the reset-status flags showed it at start-up.
#pragma once

#include <stdint.h>

// RCC_RSR as first captured after reset; 0 while nothing has been captured.
extern uint32_t reset_reason;

// Captures RCC_RSR unless a non-zero value is already held.
void stm32_watchdog_save_reason(void);
// True when the captured flags show a reset by independent watchdog 1.
bool stm32_was_watchdog_reset(void);
