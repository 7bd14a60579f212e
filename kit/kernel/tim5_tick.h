// SPDX-License-Identifier: Apache-2.0
// The kernel's time base (kit internal): TIM5 as a free-running 32-bit counter of 1 MHz, so
// one tick is 1 microsecond, and its compare channel 1 as the one alarm behind the virtual
// timers.
#pragma once

#include "kit/kernel/ch.h"

// Clocks TIM5, counts from 0 at 1 MHz of its kernel clock `timer_hz` (the APB1 timers') and
// enables its interrupt. halInit calls it after the board's hook, once the clock tree is set.
void kit_tick_start(uint32_t timer_hz);
// The counter (TIM5_CNT).
systime_t kit_tick_now(void);
// The alarm: when the counter reaches `at`, the timer's interrupt calls kit_vt_alarm().
// Setting it again replaces it.
void kit_tick_alarm(systime_t at);
// Raises the alarm's interrupt now, for a deadline that passed while it was being set.
void kit_tick_alarm_now(void);
void kit_tick_alarm_stop(void);

// The kernel's side of the alarm: runs the virtual timers that are due.
void kit_vt_alarm(void);
