// SPDX-License-Identifier: Apache-2.0
// The hand-off to the application: check its vector table, quiet what the bootloader set
// running, and enter it at its reset address with its own stack and vector table.
#include "board/memory_map.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/board_info.h"
#include "bootloader/support.h"
#include "hw/cortex.h"
#include "hw/core_regs.h"
#include "hw/mmio.h"
#include "hw/stm32h743.h"

namespace {

// The first flash word: the block an upload writes last.
constexpr uint32_t vector_words_checked = FLASH_WORD_WORDS;
constexpr uint32_t thumb_bit = 1;
// The kernel's critical-section threshold: the application starts as inside one.
constexpr uint32_t kernel_basepri = 0x30;

uint32_t app_word(uint32_t index) { return mmio_read32(APP_BASE + 4 * index); }

// The first 32 bytes of an upload are written last, so an interrupted upload fails here.
// An entry with the Thumb bit clear would fault at once on this core, so it is refused too.
bool app_fit_to_start() {
    uint32_t vectors[vector_words_checked];
    for (uint32_t i = 0; i < vector_words_checked; ++i) {
        vectors[i] = app_word(i);
        if (vectors[i] == FLASH_ERASED_WORD) return false;
    }
    uint32_t entry = vectors[1];
    if (entry < APP_BASE || entry >= APP_BASE + board_info.image_capacity) return false;
    if ((entry & thumb_bit) == 0) return false;
    // A power cut inside the erase or program of the vector table's flash word leaves its
    // check bits at odds with its data. Read from the cells again, an image whose words the
    // error correction had to touch is refused too: it cannot repair such a word, and what it
    // takes for one bit to correct may be several bits wrong. So is one that differs from
    // what was read.
    uint32_t checked[vector_words_checked];
    if (!flash_func_read_checked(0, checked, vector_words_checked)) return false;
    for (uint32_t i = 0; i < vector_words_checked; ++i)
        if (checked[i] != vectors[i]) return false;
    return true;
}

void clocks_off(uint32_t enr, uint32_t lpenr) {
    mmio_write32(enr, mmio_read32(enr) & ~0xFFFFFFFFu);
    mmio_write32(lpenr, mmio_read32(lpenr) & ~0xFFFFFFFFu);
    (void)mmio_read32(lpenr);
}

void reset_pulse(uint32_t rstr, uint32_t bit) {
    mmio_write32(rstr, mmio_read32(rstr) | bit);
    mmio_write32(rstr, mmio_read32(rstr) & ~bit);
    (void)mmio_read32(rstr);
}

void dcache_off_clean_invalidate() {
    mmio_write32(SCB_CSSELR, 0); // level 1 data cache
    cortex_dsb();
    mmio_write32(SCB_CCR, mmio_read32(SCB_CCR) & ~SCB_CCR_DC);
    cortex_dsb();
    kit_dcache_each_line(SCB_DCCISW);
    cortex_dsb();
    cortex_isb();
}

void icache_off_invalidate() {
    cortex_dsb();
    cortex_isb();
    mmio_write32(SCB_CCR, mmio_read32(SCB_CCR) & ~SCB_CCR_IC);
    mmio_write32(SCB_ICIALLU, 0);
    cortex_dsb();
    cortex_isb();
}
} // namespace

void jump_to_app(void) {
    if (!app_fit_to_start()) return;

    flash_set_keep_unlocked(false);
    led_set(LED_DARK);

    // UARTs and the tick timer (TIM5) lose their clocks; the USB controllers are reset, but
    // their clock enables in RCC_AHB1ENR stay as they are.
    clocks_off(RCC_APB1LENR, RCC_APB1LLPENR);
    clocks_off(RCC_APB1HENR, RCC_APB1HLPENR);
    clocks_off(RCC_APB2ENR, RCC_APB2LPENR);
    // The full-speed controller (the USB serial port), then the high-speed one.
    reset_pulse(RCC_AHB1RSTR, RCC_AHB1RSTR_USB2OTGRST);
    reset_pulse(RCC_AHB1RSTR, RCC_AHB1RSTR_USB1OTGRST);

    cortex_disable_irq();
    mmio_write32(SCB_VTOR, APP_BASE);
    uint32_t stack = app_word(0);
    uint32_t entry = app_word(1);
    cortex_dsb();
    cortex_isb();

    dcache_off_clean_invalidate();
    icache_off_invalidate();

    cortex_set_basepri(kernel_basepri);
    // The main thread runs on the process stack: the active pointer first, then MSP, so
    // both hold the application's initial stack.
    cortex_enter(stack, entry);
}
