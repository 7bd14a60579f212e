// SPDX-License-Identifier: Apache-2.0
// The independent watchdog (IWDG1): a 12-bit down-counter on the LSI (32 kHz) behind a
// prescaler of 4 to 256 (PR), reloaded from RLR. KR takes the keys: 0xCCCC starts the
// watchdog, which then runs until the next system reset; 0xAAAA reloads the counter; 0x5555
// opens PR, RLR and WINR to writes until any other key is written (closed, a write is lost).
// A write to one of them sets its update flag in SR (PVU, RVU, WVU) for five LSI periods, as
// the chip carries the value over to its own clock domain; a write while the flag is set is
// lost. The counter takes the prescaler and the reload value in force at each reload, and a
// write of WINR while the watchdog runs reloads it.
//
// The chip resets (on_expiry) when the counter reaches 0, after (RL + 1) periods of the
// prescaled clock, or when a reload comes while the counter is still above WINR (0xFFF, its
// reset value: no window). The counter itself has no register.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/chip/bus.h"
#include "sim/chip/clock.h"
#include "sim/chip/regblock.h"

namespace sim {

class Iwdg : public RegBlock {
  public:
    static constexpr uint32_t base = 0x58004800, lsi_hz = 32000;
    enum : uint32_t { KR = 0x00, PR = 0x04, RLR = 0x08, SR = 0x0C, WINR = 0x10 };
    static constexpr uint32_t key_reload = 0xAAAA, key_unlock = 0x5555, key_start = 0xCCCC;

    Iwdg(Clock &clock, Bus &bus);
    ~Iwdg() override;

    // Set by the chip: the watchdog's reset.
    std::function<void()> on_expiry;
    // The system reset: stopped, registers at their reset values.
    void reset_watchdog();
    bool running() const { return running_; }
    // The time from a reload to the reset, with the prescaler and reload value now in PR and
    // RLR.
    Time timeout();

  private:
    Time period(); // of the prescaled clock, in us
    void reload();
    void expire();
    uint32_t counter();
    void protect(uint32_t offset, uint32_t flag);

    Clock &clock_;
    Bus &bus_;
    bool running_ = false, unlocked_ = false;
    Time reloaded_at_ = 0, period_ = 0; // the period in force since the last reload
    uint32_t reload_value_ = 0;
    Clock::EventId expiry_ = 0, update_ = 0;
};

} // namespace sim
