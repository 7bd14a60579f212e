// SPDX-License-Identifier: Apache-2.0
// The NVIC of the STM32H743's Cortex-M7:
// - 150 interrupt lines, each enabled or not, pending or not, active or not, with a 4-bit
//   priority (the upper nibble of its IPR byte; the lower nibble reads 0).
// - ISER, ICER, ISPR, ICPR, IABR (read-only) and IPR at 0xE000E100. Registers of lines the chip
//   does not have are bus faults; the bits and bytes of lines 150 to 159 in the last
//   implemented word read 0 and ignore writes, as on the chip.
// - PRIGROUP as at reset: with 4 priority bits, every bit is group priority.
// - SysTick (exception 15) is taken like a line: pended by the SysTick model (its enable is the
//   timer's TICKINT), at SHPR3's priority, before a line of the same priority. PendSV and the
//   faults are not modelled.
//
// Models raise a line by setting it pending (raise); they never call the firmware. A master
// (sim/chip/master/) takes the interrupts at its own boundaries, through ExceptionControl, by
// exception number (16 + line):
// - requested(): the cheap test between instructions: is any line pending and enabled?
// - pending(primask, basepri): the exception the core takes now, or 0, without side effects:
//   of the pending, enabled lines, the one of highest priority (lowest value; equal values go
//   to the lower line number), if its priority is higher than the execution priority (that of
//   the highest-priority active line; none active: lower than all) and than BASEPRI when that
//   is not 0, and PRIMASK is clear.
// - activate(exception): entry, pending to active. The master sets IPSR (Core::ipsr on the
//   host) and runs the handler the firmware's vector table gives.
// - complete(exception): return, no longer active. The master restores what it interrupted
//   and asks pending() again: a line of lower priority may tail-chain.
// - A handler that pends a line of equal or lower priority is not pre-empted by it; a line
//   raised while it is active pends again and runs after it.
// - Of the system exceptions the controller takes PendSV (14, pended through ICSR) and SysTick
//   (15, pended by the SysTick model, whose TICKINT is its enable) the same way, at the
//   priorities SHPR3 gives them; at equal priority the lower exception number goes first. The
//   faults are not modelled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/chip/bus.h"

namespace sim {

// The interrupt controller as a master sees it. Exception numbers: 16 + interrupt line; the
// system exceptions (11 SVCall, 14 PendSV, 15 SysTick) are the master's own business.
class ExceptionControl {
  public:
    virtual ~ExceptionControl() = default;
    // The pending exception that would preempt now, given the core's masks and the active
    // exceptions; 0 for none. No side effect.
    virtual unsigned pending(uint32_t primask, uint32_t basepri) = 0;
    // The core takes it: pending becomes active.
    virtual void activate(unsigned exception) = 0;
    // Its handler returned: no longer active.
    virtual void complete(unsigned exception) = 0;
};

class Nvic : public Device, public ExceptionControl {
  public:
    static constexpr uint32_t base = 0xE000E100, window = 0x400;
    static constexpr unsigned lines = 150, first_exception = 16;
    // Offsets from base; each bank is 16 words, of which the first five are implemented.
    enum : uint32_t { ISER = 0x000, ICER = 0x080, ISPR = 0x100, ICPR = 0x180, IABR = 0x200, IPR = 0x300 };

    explicit Nvic(Bus &bus) : bus_(bus) {}

    static constexpr unsigned pendsv = 14, systick = 15;
    // A model's interrupt request: the line becomes pending (again, if it is active).
    void raise(unsigned line);
    // PendSV or SysTick pending, or no longer.
    void set_system_pending(unsigned exception, bool on);
    bool system_pending(unsigned exception) const { return system_[exception - pendsv].pending; }
    // The priority byte of PendSV or SysTick (set by the chip: SHPR3 of the system control
    // space).
    std::function<uint8_t(unsigned exception)> system_priority;

    bool is_pending(unsigned line) const { return bit(pending_, line); }
    bool is_active(unsigned line) const { return bit(active_, line); }

    // A system reset: every line disabled, neither pending nor active, at priority 0.
    void system_reset();

    bool requested() const { return requested_; }
    unsigned pending(uint32_t primask, uint32_t basepri) override;
    void activate(unsigned exception) override;
    void complete(unsigned exception) override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

  private:
    using Bits = std::array<uint32_t, 5>;
    static bool bit(const Bits &b, unsigned line) { return b[line / 32] >> (line % 32) & 1; }
    // Why an access at offset is refused (a bus fault), or null.
    static const char *refusal(uint32_t offset, bool write);
    // The enable, pending or active bits that the set/clear bank at offset stands for.
    Bits &bank(uint32_t offset);
    void update();
    unsigned system_priority_of(unsigned exception);

    Bus &bus_;
    Bits enabled_{}, pending_{}, active_{};
    std::array<uint8_t, 152> priority_{}; // lines 150 and 151 stay 0
    struct System {
        bool pending = false, active = false;
    };
    std::array<System, 2> system_{}; // PendSV, SysTick
    bool requested_ = false;
};

} // namespace sim
