// SPDX-License-Identifier: Apache-2.0
// The kit's interrupt sources on the chip's NVIC (kit internal): one table of handlers by
// line, and each line's priority and enable set through the NVIC's registers, as on any
// Cortex-M. A port enters the handlers through kit_irq_dispatch: from the chip's vector table
// on the board, from the master's vector entry on the simulated chip.
#pragma once

#include <stdint.h>

// Priorities, in the 4 implemented bits (upper nibble); lower values are more urgent. The
// kernel lock sets BASEPRI to KIT_LOCK_PRIORITY, which masks every source at that priority
// or below it: all of the kit's own sit there. Sources of priority 0x00 to 0x20 stay live
// under the lock and must not call the kernel.
constexpr uint8_t KIT_LOCK_PRIORITY = 0x30;
// A UART's receive register holds one byte: it is served before anything else.
constexpr uint8_t KIT_SERIAL_PRIORITY = 0x40;
constexpr uint8_t KIT_USB_PRIORITY = 0x50;
constexpr uint8_t KIT_TICK_PRIORITY = 0x60;

constexpr unsigned KIT_IRQ_LINES = 150;

// Sets the line's handler and priority, clears a request left pending, and enables it.
void kit_irq_enable(unsigned line, uint8_t priority, void (*handler)(void));
// The handler of interrupt line `line`, as the port's vector calls it.
extern "C" void kit_irq_dispatch(unsigned line);
