// SPDX-License-Identifier: Apache-2.0
// The two indicators on port D, lit when their pin is driven low.
#include "bootloader/support.h"
#include "hw/mmio.h"
#include "hw/stm32h743.h"

namespace {
constexpr uint32_t GPIOD_ODR = GPIOD_BASE + GPIO_ODR, GPIOD_BSRR = GPIOD_BASE + GPIO_BSRR;

// Pin mask of indicator 1 (PD10) or 2 (PD11); 0 for any other index.
uint32_t led_pin(unsigned led) {
    if (led == 1) return 1u << 10;
    if (led == 2) return 1u << 11;
    return 0;
}
} // namespace

void led_on(unsigned led) {
    if (uint32_t pin = led_pin(led)) mmio_write32(GPIOD_BSRR, pin << 16);
}

void led_off(unsigned led) {
    if (uint32_t pin = led_pin(led)) mmio_write32(GPIOD_BSRR, pin);
}

void led_toggle(unsigned led) {
    if (uint32_t pin = led_pin(led)) mmio_write32(GPIOD_ODR, mmio_read32(GPIOD_ODR) ^ pin);
}
