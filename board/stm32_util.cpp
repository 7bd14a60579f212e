#include "board/stm32_util.h"

#include "hw/cortex.h"
#include "hw/mmio.h"

namespace {
constexpr uint32_t SCB_DCIMVAC = 0xE000EF5C;
constexpr uint32_t dcache_line = 32;
} // namespace

void stm32_cacheBufferInvalidate(uint32_t start, uint32_t len) {
    cortex_dsb();
    // Unsigned comparison against the end, as the callers pass a page start and length.
    for (uint32_t a = start; a < start + len; a += dcache_line) mmio_write32(SCB_DCIMVAC, a);
    cortex_dsb();
    cortex_isb();
}
