// SPDX-License-Identifier: Apache-2.0
// TIM5, the 32-bit general-purpose timer the kernel takes its tick from: an up-counter (CNT)
// at timer clock / (PSC + 1) that wraps after ARR, compare channel 1 (CCR1, flag CC1IF), the
// update flag UIF, their interrupt enables in DIER and the interrupt line 50. PSC is buffered:
// a write takes effect at the next update event (EGR.UG, or the counter's wrap); UG also
// clears the counter and the prescaler. EGR.CC1G sets CC1IF as a match would. SR flags clear
// by writing 0 (a 1 leaves them). The other channels' registers are storage.
//
// The timer counts on its kernel clock (the chip gives it the APB1 timer clock of the clock
// tree) and only while its bus clock is on (RCC_APB1LENR.TIM5EN): without it the counter
// stands still, reads give 0 and writes are ignored, as on the chip. The counter is computed
// from the simulated time, not stepped: a clock event is scheduled only for the next match
// or wrap, and a change of the clocks (clock_changed) counts up to it at the old rate.
#pragma once

#include <cstdint>

#include <functional>

#include "sim/chip/clock.h"
#include "sim/chip/models/nvic.h"
#include "sim/chip/regblock.h"

namespace sim {

class Tim5 : public RegBlock {
  public:
    static constexpr uint32_t base = 0x40000C00;
    static constexpr unsigned irq_line = 50, rcc_bit = 3; // RCC_APB1LENR.TIM5EN
    enum : uint32_t {
        CR1 = 0x00,
        DIER = 0x0C,
        SR = 0x10,
        EGR = 0x14,
        CCMR1 = 0x18,
        CCER = 0x20,
        CNT = 0x24,
        PSC = 0x28,
        ARR = 0x2C,
        CCR1 = 0x34,
    };
    static constexpr uint32_t CEN = 1u << 0, URS = 1u << 2;
    static constexpr uint32_t UIF = 1u << 0, CC1IF = 1u << 1; // SR; DIER has UIE, CC1IE there
    static constexpr uint32_t UG = 1u << 0, CC1G = 1u << 1;

    Tim5(Clock &clock, Nvic &nvic);
    ~Tim5() override;

    void write(uint32_t offset, uint32_t value, unsigned size) override;

    // The timer's kernel clock in Hz, from the clock tree (set by the chip; RegBlock::clocked
    // is its bus clock).
    std::function<uint64_t()> kernel_hz;
    // For the chip, when RCC's registers change.
    void clock_changed();
    // The RCC reset pulse.
    void reset_timer();
    // Counter ticks per second as the timer stands now (0: it does not count).
    uint64_t rate() const { return rate_; }

  private:
    bool running_clock() { return (!clocked || clocked()) && kernel_hz; }
    // Brings the counter and the flags up to now at the rate in force since the last call.
    void advance();
    // The rate from the registers and the clock tree, and the event for the next match or wrap.
    void reschedule();
    uint64_t period() { return uint64_t(value(ARR)) + 1; }
    void set_flags(uint32_t flags);

    Clock &clock_;
    Nvic &nvic_;
    Time since_ = 0;    // when the counter last stood at value(CNT)
    uint64_t rate_ = 0; // timer clock / (prescaler + 1), 0 while stopped
    uint64_t clock_hz_ = 0;
    uint32_t prescaler_ = 0; // in force; PSC holds the next one
    // Timer clock cycles times 1e6 counted towards the next tick, so that a rate change or a
    // rebase keeps the prescaler's phase.
    unsigned __int128 phase_ = 0;
    Clock::EventId event_ = 0;
};

} // namespace sim
