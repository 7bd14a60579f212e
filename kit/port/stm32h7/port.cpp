// The kit's port on the STM32H743: the kernel lock is BASEPRI, waits sleep in WFI, and every
// interrupt line enters one dispatcher that runs the handler attached to that line.
#include "hw/core_regs.h"
#include "hw/cortex.h"
#include "hw/mmio.h"
#include "kit/ch.h"
#include "kit/port/port.h"
#include "kit/port/stm32h7/port_stm32h7.h"

namespace {

// The lock masks every interrupt of priority 0x30 or lower (numerically 0x30 and above),
// which is all of the kit's; the hand-off leaves the application the same threshold.
constexpr uint32_t kernel_basepri = 0x30;
// One priority for all of the kit's lines, below the lock: they never pre-empt each other.
constexpr uint32_t kit_irq_priority = 0x80;

constexpr unsigned first_line_exception = 16;

void (*line_handler[chip_irq_lines])(void);

// The deadline of a wait: its alarm interrupt is what wakes the core.
virtual_timer_t wait_timer;
void wait_over(virtual_timer_t *, void *) {}

uint32_t active_exception() {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr;
}

} // namespace

void port_lock(void) { cortex_set_basepri(kernel_basepri); }
void port_unlock(void) { cortex_set_basepri(0); }
bool port_in_isr(void) { return active_exception() != 0; }

// The condition is tested with PRIMASK set, so an interrupt that makes it true after the
// test still ends the WFI (a pending interrupt wakes the core even while masked) and runs at
// the unmask: no wake-up is lost between the test and the sleep.
bool port_wait(sysinterval_t timeout, bool (*done)(void *), void *arg) {
    bool limited = timeout != TIME_INFINITE;
    systime_t start = chVTGetSystemTimeX();
    if (limited) {
        chSysLock();
        chVTDoSetI(&wait_timer, timeout, wait_over, nullptr);
        chSysUnlock();
    }
    bool result;
    for (;;) {
        cortex_disable_irq();
        result = done(arg);
        if (result || (limited && chVTGetSystemTimeX() - start >= timeout)) break;
        __asm volatile("wfi" ::: "memory");
        cortex_enable_irq(); // the interrupt that woke the core runs here
    }
    cortex_enable_irq();
    if (limited) {
        chSysLock();
        if (chVTIsArmedI(&wait_timer)) chVTDoResetI(&wait_timer);
        chSysUnlock();
    }
    return result;
}

void port_irq_attach(unsigned line, void (*handler)(void)) {
    if (line >= chip_irq_lines) port_fatal("interrupt line out of range");
    line_handler[line] = handler;
    uint32_t ipr = NVIC_IPR0 + (line & ~3u), shift = (line & 3) * 8;
    mmio_write32(ipr, (mmio_read32(ipr) & ~(0xFFu << shift)) | kit_irq_priority << shift);
    mmio_write32(NVIC_ISER0 + line / 32 * 4, 1u << (line % 32));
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

extern "C" void port_line_vector(void) {
    void (*handler)(void) = line_handler[active_exception() - first_line_exception];
    if (!handler) kit_halt();
    handler();
}
