// SPDX-License-Identifier: Apache-2.0
// What the kit's portable core needs from a platform port: the kernel lock, waiting,
// interrupt entry and start-up. Everything else is the kit's own, over hw/mmio.h and
// hw/cortex.h, on both platforms: the tick (TIM5, kit/kernel/tim5_tick.h), the interrupt sources'
// priorities and enables (NVIC, kit/kernel/irq.h), the drivers and the clock tree.
#pragma once

#include <stdint.h>

#include "kit/kernel/ch.h"

// The kernel lock: BASEPRI = KIT_LOCK_PRIORITY (0x30, kit/kernel/irq.h), which masks the kit's own
// interrupt sources and leaves those of priority 0x00 to 0x20 live; unlocking writes BASEPRI
// 0. Neither touches PRIMASK.
void port_lock(void);
void port_unlock(void);

// The main thread idles (WFI on the chip) until done(arg) holds, with interrupts running
// meanwhile; done is checked after each of them. Called from thread context with the lock
// free. Time-outs are the kernel's: a virtual timer whose callback makes done true.
void port_wait(bool (*done)(void *), void *arg);

// Interrupt entry: when the core takes interrupt line n, the port's vector for n calls
// kit_irq_dispatch(n) (kit/kernel/irq.h).

// Start-up: the port's reset code, kit_reset (kit/drivers/startup.h).

// The kernel takes over: interrupts enabled (PRIMASK cleared). From here on the caller is
// the main thread.
void port_kernel_start(void);

// A broken kit rule (such as an I-class call without the lock): never returns.
[[noreturn]] void port_fatal(const char *what);
