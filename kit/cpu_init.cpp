// SPDX-License-Identifier: Apache-2.0
// The core's caches at start-up: both invalidated, then switched on. They stay on until the
// hand-off switches them off again.
#include "hw/core_regs.h"
#include "hw/cortex.h"
#include "hw/mmio.h"
#include "kit/startup.h"

namespace {

void icache_on() {
    cortex_dsb();
    cortex_isb();
    mmio_write32(SCB_ICIALLU, 0);
    cortex_dsb();
    cortex_isb();
    mmio_set32(SCB_CCR, SCB_CCR_IC);
    cortex_dsb();
    cortex_isb();
}

// Invalidate only: what the data cache holds after a reset is not data to write back.
void dcache_on() {
    mmio_write32(SCB_CSSELR, 0); // level 1 data cache
    cortex_dsb();
    uint32_t ccsidr = mmio_read32(SCB_CCSIDR);
    uint32_t sets = (ccsidr >> 13) & 0x7FFF, ways = (ccsidr >> 3) & 0x3FF;
    // Set/way operand of this core's 4-way cache with 32-byte lines.
    for (uint32_t s = 0; s <= sets; ++s)
        for (uint32_t w = 0; w <= ways; ++w)
            mmio_write32(SCB_DCISW, ((s << 5) & 0x3FE0) | (w << 30));
    cortex_dsb();
    mmio_set32(SCB_CCR, SCB_CCR_DC);
    cortex_dsb();
    cortex_isb();
}
} // namespace

extern "C" void __cpu_init(void) {
    icache_on();
    dcache_on();
}
