// SPDX-License-Identifier: Apache-2.0
// HAL start: reset the peripherals the drivers own (the GPIO ports are spared, so the
// board's early pin set-up survives), initialise the driver objects, call the board hook,
// start the system timer.
#include "hw/mmio.h"
#include "hw/stm32h743.h"
#include "kit/drivers/drivers.h"
#include "kit/drivers/hal.h"
#include "kit/kernel/tim5_tick.h"

namespace {

void reset_pulse(uint32_t rstr) {
    mmio_write32(rstr, 0xFFFFFFFF);
    mmio_write32(rstr, 0);
    (void)mmio_read32(rstr);
}
} // namespace

void halInit(void) {
    static const uint32_t resets[] = {RCC_AHB1RSTR, RCC_APB1LRSTR, RCC_APB1HRSTR, RCC_APB2RSTR};
    for (uint32_t rstr : resets) reset_pulse(rstr);
    sd_init_all();
    usb_init_all();
    boardInit();
    kit_tick_start(stm32_apb1_timer_hz());
}
