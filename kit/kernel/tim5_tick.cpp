// SPDX-License-Identifier: Apache-2.0
// The kernel's tick on TIM5: a 32-bit up-counter at 1 MHz that is never stopped or reloaded,
// and compare channel 1 (CCR1 with CC1IE) as the alarm.
#include "kit/kernel/tim5_tick.h"

#include "hw/mmio.h"
#include "hw/stm32h743.h"
#include "kit/kernel/irq.h"

namespace {

constexpr uint32_t TIM5_CR1 = TIM5_BASE + TIM_CR1, TIM5_DIER = TIM5_BASE + TIM_DIER, TIM5_SR = TIM5_BASE + TIM_SR,
                   TIM5_EGR = TIM5_BASE + TIM_EGR, TIM5_CNT = TIM5_BASE + TIM_CNT, TIM5_PSC = TIM5_BASE + TIM_PSC,
                   TIM5_ARR = TIM5_BASE + TIM_ARR, TIM5_CCR1 = TIM5_BASE + TIM_CCR1;
constexpr unsigned TIM5_IRQ = 50;

constexpr uint32_t tick_hz = 1000000;

void tim5_isr() {
    mmio_write32(TIM5_SR, ~TIM_SR_CC1IF); // flags clear on 0; a 1 leaves the others
    kit_vt_alarm();
}

} // namespace

void kit_tick_start(uint32_t timer_hz) {
    mmio_set32(RCC_APB1LENR, RCC_APB1LENR_TIM5EN);
    (void)mmio_read32(RCC_APB1LENR);
    // URS: the update generated below to load the prescaler raises no flag.
    mmio_write32(TIM5_CR1, TIM_CR1_URS);
    mmio_write32(TIM5_DIER, 0);
    // The APB1 timer clock of the board's clock tree down to the kernel's tick: 200 MHz / 200.
    mmio_write32(TIM5_PSC, timer_hz / tick_hz - 1);
    mmio_write32(TIM5_ARR, 0xFFFFFFFF);
    mmio_write32(TIM5_EGR, TIM_EGR_UG);
    mmio_write32(TIM5_SR, 0);
    kit_irq_enable(TIM5_IRQ, KIT_TICK_PRIORITY, tim5_isr);
    mmio_write32(TIM5_CR1, TIM_CR1_URS | TIM_CR1_CEN);
}

systime_t kit_tick_now(void) { return mmio_read32(TIM5_CNT); }

void kit_tick_alarm(systime_t at) {
    mmio_write32(TIM5_CCR1, at);
    mmio_write32(TIM5_SR, ~TIM_SR_CC1IF);
    mmio_write32(TIM5_DIER, TIM_DIER_CC1IE);
}

void kit_tick_alarm_now(void) { mmio_write32(TIM5_EGR, TIM_EGR_CC1G); }

void kit_tick_alarm_stop(void) {
    mmio_write32(TIM5_DIER, 0);
    mmio_write32(TIM5_SR, ~TIM_SR_CC1IF);
}
