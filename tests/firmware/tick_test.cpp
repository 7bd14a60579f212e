// SPDX-License-Identifier: Apache-2.0
// The kernel's tick: the kit's TIM5 driver on the TIM5 model, which counts on the clock tree
// that RCC's registers set and only while TIM5 has its clock.
#include <gtest/gtest.h>

#include "harness/board.h"
#include "hw/mmio.h"
#include "hw/stm32h743.h"
#include "kit/drivers/hal.h"
#include "kit/kernel/tim5_tick.h"

using namespace h7test;

namespace {

constexpr uint32_t TIM5_CNT = TIM5_BASE + TIM_CNT;

// On the test thread, the test is the firmware's master; time passes host side.
struct Counter {
    sim::Chip chip;
    systime_t ticks_over(sim::Time dt) {
        systime_t t0 = kit_tick_now();
        chip.clock.run_until(chip.clock.now() + dt);
        return kit_tick_now() - t0;
    }
};

} // namespace

TEST(Tick, OneTickAMicrosecondOnlyOnTheBoardsClockTree) {
    struct Case {
        const char *clocks;
        bool board_tree;
        systime_t per_ms;
    };
    // At reset the timers run from HSI (64 MHz): the prescaler for 200 MHz gives 320 kHz.
    const Case cases[] = {{"the reset clocks", false, 320}, {"the board's clock tree", true, 1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clocks);
        Counter t;
        if (c.board_tree) stm32_clock_init();
        kit_tick_start(stm32_apb1_timer_hz());
        EXPECT_EQ(t.ticks_over(sim::ms(1)), c.per_ms);
        EXPECT_EQ(t.chip.tim5.rate(), c.per_ms * 1000);
    }
}

TEST(Tick, StandsStillWithoutItsClock) {
    Counter t;
    // Before the clock tree and the driver: no clock, so no count, and writes are lost.
    mmio_write32(TIM5_BASE + TIM_CR1, TIM_CR1_CEN);
    EXPECT_EQ(t.ticks_over(sim::ms(5)), 0u);
    EXPECT_EQ(kit_tick_now(), 0u);
    stm32_clock_init();
    kit_tick_start(stm32_apb1_timer_hz());
    EXPECT_EQ(t.ticks_over(500), 500u);
    // TIM5's clock off, as the hand-off leaves it: reads give 0 and the count stands.
    mmio_clear32(RCC_APB1LENR, RCC_APB1LENR_TIM5EN);
    EXPECT_EQ(t.ticks_over(sim::ms(3)), 0u);
    mmio_set32(RCC_APB1LENR, RCC_APB1LENR_TIM5EN);
    EXPECT_EQ(kit_tick_now(), 500u);
    EXPECT_EQ(t.ticks_over(100), 100u);
}

TEST(Tick, AVirtualTimerFiresAtItsDeadlineAcrossTheWrapOfTheCounter) {
    Board b;
    struct Fired {
        systime_t cnt = 0;
        sim::Time at = 0;
    } near{}, far{};
    sim::Time armed = 0;
    static virtual_timer_t vt_near, vt_far;
    b.start([&] {
        kit_up();
        mmio_write32(TIM5_CNT, 0xFFFFFFFFu - 299); // 300 ticks before the wrap
        armed = b.now();
        auto fire = [](virtual_timer_t *, void *p) {
            auto *f = static_cast<Fired *>(p);
            f->cnt = chVTGetSystemTimeX();
            f->at = sim::Chip::current().clock.now();
        };
        chVTObjectInit(&vt_near);
        chVTObjectInit(&vt_far);
        chSysLock();
        chVTDoSetI(&vt_near, 1000, fire, &near);
        // Beyond half the counter's range: still a delay, not a deadline in the past.
        chVTDoSetI(&vt_far, 0xC0000000u, fire, &far);
        chSysUnlock();
        chThdSleep(TIME_INFINITE);
    });
    b.run_for(sec(3300));
    EXPECT_EQ(near.at - armed, 1000u);
    EXPECT_EQ(near.cnt, 700u);
    EXPECT_EQ(far.at - armed, sim::Time(0xC0000000u));
    EXPECT_EQ(far.cnt, 0xC0000000u - 300);
}

TEST(Tick, ASleepOf65000TicksLasts65Milliseconds) {
    Board b;
    sim::Time t0 = 0, t1 = 0;
    systime_t c0 = 0, c1 = 0;
    b.start([&] {
        kit_up();
        t0 = b.now(), c0 = chVTGetSystemTimeX();
        chThdSleep(65000);
        t1 = b.now(), c1 = chVTGetSystemTimeX();
    });
    b.run_for(sec(1));
    EXPECT_EQ(t1 - t0, ms(65));
    EXPECT_EQ(c1 - c0, 65000u);
}
