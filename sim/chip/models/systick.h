// SPDX-License-Identifier: Apache-2.0
// SysTick, the core's 24-bit timer (CSR, RVR, CVR, CALIB at 0xE000E010). While CSR.ENABLE is
// set it counts down on the processor clock (CLKSOURCE = 1) or on the external reference,
// which the chip takes from the processor clock divided by 8; from 0 it reloads RVR at the
// next tick. Reaching 0 sets COUNTFLAG (cleared by a read of CSR or any write of CVR) and,
// with TICKINT, pends the SysTick exception (Nvic::set_system_pending). A write of CVR clears the
// counter; RVR takes effect at the next reload; RVR = 0 stops the counter at its next wrap.
// CALIB reads 0: no calibration value.
//
// As TIM5's, the counter is computed from the simulated time, not stepped: an event is
// scheduled for each time it reaches 0, and a change of the clocks starts counting afresh
// from the value reached.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/chip/bus.h"
#include "sim/chip/clock.h"
#include "sim/chip/models/nvic.h"
#include "sim/chip/regblock.h"

namespace sim {

class SysTick : public RegBlock {
  public:
    static constexpr uint32_t base = 0xE000E010;
    enum : uint32_t { CSR = 0x0, RVR = 0x4, CVR = 0x8, CALIB = 0xC };
    static constexpr uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2, COUNTFLAG = 1u << 16;

    SysTick(Clock &clock, Bus &bus, Nvic &nvic);
    ~SysTick() override;

    // The processor clock in Hz (set by the chip, from RCC).
    std::function<uint64_t()> core_hz;
    // For the chip, when RCC's registers change.
    void clock_changed();
    // The system reset.
    void reset_timer();

  private:
    uint64_t hz();
    // The ticks counted since the counter last stood at start_.
    uint64_t ticks();
    uint32_t counter(uint64_t k);
    // How often the counter reached 0 within its first k ticks from start_.
    uint64_t zeros(uint64_t k);
    // Brings COUNTFLAG up to now under the settings in force since the last restart, and
    // gives the counter's value.
    uint32_t settle();
    // Counts on from `from`, now, at the rate and reload value now in force.
    void restart(uint32_t from);
    void schedule();
    void reached_zero();
    bool counting() { return (value(CSR) & ENABLE) && hz() != 0; }

    Clock &clock_;
    Bus &bus_;
    Nvic &nvic_;
    Time since_ = 0;    // when the counter stood at start_
    uint64_t rate_ = 0; // ticks per second since then, 0 while stopped
    uint32_t start_ = 0;
    uint64_t zeros_seen_ = 0; // of zeros(), up to the last update of COUNTFLAG
    bool flag_ = false;
    Clock::EventId event_ = 0;
};

} // namespace sim
