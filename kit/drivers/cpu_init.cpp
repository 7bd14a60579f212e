// SPDX-License-Identifier: Apache-2.0
// The core's caches at start-up: both invalidated, then switched on. They stay on until the
// hand-off switches them off again. And the data cache's maintenance by set and way.
#include "hw/core_regs.h"
#include "hw/cortex.h"
#include "hw/mmio.h"
#include "kit/drivers/hal.h"
#include "kit/drivers/startup.h"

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
    kit_dcache_each_line(SCB_DCISW);
    cortex_dsb();
    mmio_set32(SCB_CCR, SCB_CCR_DC);
    cortex_dsb();
    cortex_isb();
}
} // namespace

void kit_dcache_each_line(uint32_t op) {
    uint32_t ccsidr = mmio_read32(SCB_CCSIDR);
    uint32_t sets = (ccsidr >> 13) & 0x7FFF, ways = (ccsidr >> 3) & 0x3FF;
    // Set/way operand of this core's 4-way cache with 32-byte lines.
    for (uint32_t s = sets + 1; s-- > 0;)
        for (uint32_t w = ways + 1; w-- > 0;) mmio_write32(op, ((s << 5) & 0x3FE0) | (w << 30));
}

extern "C" void __cpu_init(void) {
    icache_on();
    dcache_on();
}
