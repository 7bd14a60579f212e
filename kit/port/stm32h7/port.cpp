// SPDX-License-Identifier: Apache-2.0
// The kit's port on the STM32H743: the kernel lock is BASEPRI, waits sleep in WFI, and every
// interrupt line's vector enters the kit's dispatch with the line it is.
#include "hw/cortex.h"
#include "kit/kernel/irq.h"
#include "kit/port/port.h"
#include "kit/port/stm32h7/port_stm32h7.h"

void port_lock(void) { cortex_set_basepri(KIT_LOCK_PRIORITY); }
void port_unlock(void) { cortex_set_basepri(0); }

// The condition is tested with PRIMASK set, so an interrupt that makes it true after the
// test still ends the WFI (a pending interrupt wakes the core even while masked) and runs at
// the unmask: no wake-up is lost between the test and the sleep. One function, not inlined
// into the kernel: the image's checks and a debugger find the idle wait by its name.
[[gnu::noinline]] void port_wait(bool (*done)(void *), void *arg) {
    for (;;) {
        cortex_disable_irq();
        if (done(arg)) break;
        __asm volatile("wfi" ::: "memory");
        cortex_enable_irq(); // the interrupt that woke the core runs here
    }
    cortex_enable_irq();
}

void port_kernel_start(void) { cortex_enable_irq(); }

// Interrupts off, then a breakpoint: a debugger stops here with the reason in r0. Without
// one, the breakpoint escalates to HardFault, whose handler comes back here, and the second
// breakpoint locks the core up: it stops either way, and nothing of the kit runs again.
[[gnu::noinline]] void port_fatal(const char *what) {
    register const char *reason asm("r0") = what;
    __asm volatile("cpsid i\n\tbkpt #0\n1:\tb 1b" ::"r"(reason));
    __builtin_unreachable();
}

extern "C" void port_line_vector(void) { kit_irq_dispatch(cortex_get_ipsr() - PORT_SYSTEM_EXCEPTIONS); }
