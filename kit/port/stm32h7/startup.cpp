// SPDX-License-Identifier: Apache-2.0
// Start-up on the STM32H743 after the reset code (reset.S): the vector table, the C-level
// start from the caches to the static constructors, and the handler for every exception
// the kit does not serve.
#include <stdint.h>
#include <string.h>

#include "kit/kernel/irq.h"
#include "kit/port/port.h"
#include "kit/port/stm32h7/port_stm32h7.h"
#include "kit/drivers/startup.h"

// From the linker script.
extern uint32_t __main_stack_end__;
extern uint8_t __data_start__[], __data_end__[], __data_load__[], __bss_start__[], __bss_end__[];
extern void (*__preinit_array_start__[])(void), (*__preinit_array_end__[])(void);
extern void (*__init_array_start__[])(void), (*__init_array_end__[])(void);

using handler_t = void (*)(void);

// The Armv7-M table: the initial main stack pointer, the system exceptions from reset to
// SysTick, then the chip's interrupt lines.
struct vector_table {
    const uint32_t *initial_msp;
    handler_t system[PORT_SYSTEM_EXCEPTIONS - 1];
    handler_t line[KIT_IRQ_LINES]; // lines 0 to 149: exceptions 16 to 165
};
static_assert(sizeof(vector_table) == (16 + 150) * 4);

namespace {

// None of the system exceptions is the kit's: a fault, NMI, SVCall, PendSV or SysTick means
// something went wrong. Entries 7 to 10 and 13 are reserved and stay 0.
constexpr vector_table make_vectors() {
    vector_table t{};
    t.initial_msp = &__main_stack_end__;
    for (unsigned n = 2; n < PORT_SYSTEM_EXCEPTIONS; ++n) {
        bool reserved = (n >= 7 && n <= 10) || n == 13;
        t.system[n - 1] = reserved ? nullptr : kit_halt;
    }
    t.system[0] = kit_reset;
    for (handler_t &h : t.line) h = port_line_vector;
    return t;
}

size_t bytes(const uint8_t *begin, const uint8_t *end) { return size_t(uintptr_t(end) - uintptr_t(begin)); }

// Data copied in, bss cleared. The compiler takes the two for writes to the linker's symbols
// alone; the barriers keep every other memory access from moving across them.
void ram_init() {
    __asm volatile("" ::: "memory");
    memcpy(__data_start__, __data_load__, bytes(__data_start__, __data_end__));
    memset(__bss_start__, 0, bytes(__bss_start__, __bss_end__));
    __asm volatile("" ::: "memory");
}

void run(handler_t *begin, handler_t *end) {
    for (handler_t *f = begin; f < end; ++f) (*f)();
}

} // namespace

extern "C" {

// At 0x08000000, where VTOR points and where the core fetches its first two words; the
// reset code names it.
extern const vector_table vectors;
[[gnu::section(".vectors"), gnu::used]] constinit const vector_table vectors = make_vectors();

void kit_start(void) {
    __cpu_init();
    __early_init();
    ram_init();
    __late_init();
    run(__preinit_array_start__, __preinit_array_end__);
    run(__init_array_start__, __init_array_end__);
}

void kit_halt(void) { port_fatal("unexpected exception, interrupt or return from main"); }

} // extern "C"
