// SPDX-License-Identifier: Apache-2.0
// The command loop, its 1 ms tick and status indicator, and the hand-off to the
// application.
#pragma once

#include <stdint.h>

#include "kit/kernel/ch.h"

enum led_state : uint8_t {
    LED_FAST_BLINK = 0,
    LED_STEADY = 1,
    LED_DARK = 2,
    LED_SLOW_BLINK = 3,
};

void bootloader(unsigned timeout_ms);
void led_set(led_state state);
// Starts the application when the image is fit to start; returns, changing nothing, when
// it is not.
void jump_to_app(void);
