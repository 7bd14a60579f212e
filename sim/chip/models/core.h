// SPDX-License-Identifier: Apache-2.0
// The Cortex-M7 core as the firmware sees it: the system control space (SCB, MPU, cache
// maintenance, TCM control; the NVIC is a model of its own inside it) as registers, the special
// registers PRIMASK, BASEPRI, MSP, PSP and CONTROL, and the number of the exception that runs
// now. The masters keep these as they run the firmware. The branch to an application ends the
// firmware's run with a hand-off record.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/chip/regblock.h"

namespace sim {

// The core and the clocks as the application finds them at its reset address.
struct Handoff {
    uint32_t entry, msp, psp, primask, basepri, control, vtor, ccr;
    bool dcache_clean = false;       // see Core::dcache_clean()
    bool icache_invalidated = false; // see Core::icache_invalidated()
    // The clock-enable and reset registers that the hand-off quiets (RCC_...).
    uint32_t apb1lenr = 0, apb1llpenr = 0, apb1henr = 0, apb1hlpenr = 0, apb2enr = 0, apb2lpenr = 0, ahb1rstr = 0;
};

class Core : public RegBlock {
  public:
    // The system control space; the windows [systick_begin, systick_end) and [nvic_begin,
    // nvic_end) are SysTick's and the NVIC's.
    static constexpr uint32_t base = 0xE000E000, systick_begin = 0x10, systick_end = 0x20, nvic_begin = 0x100,
                              nvic_end = 0x500;
    static constexpr uint32_t ICSR = 0xD04, SHPR3 = 0xD20;
    enum : uint32_t {
        VTOR = 0xD08,
        AIRCR = 0xD0C,
        CCR = 0xD14,
        CCSIDR = 0xD80,
        CSSELR = 0xD84,
        MPU_CTRL = 0xD94,
        MPU_RNR = 0xD98,
        MPU_RBAR = 0xD9C,
        MPU_RASR = 0xDA0,
        ICIALLU = 0xF50,
        DCIMVAC = 0xF5C,
        DCCISW = 0xF74,
        ITCMCR = 0xF90,
        DTCMCR = 0xF94,
    };
    static constexpr uint32_t CCR_DC = 1u << 16, CCR_IC = 1u << 17;
    static constexpr uint32_t dcache_ccsidr = 0xF00FE019; // 16 KiB, 4 ways, 128 sets, 32 B
    static constexpr uint32_t icache_ccsidr = 0xF01FE009; // 16 KiB, 2 ways, 256 sets, 32 B
    static constexpr unsigned dcache_sets = 128, dcache_ways = 4;

    Core();

    // A system reset: the registers at their reset values, thread mode, no hand-off yet.
    void system_reset();
    // A write of AIRCR with its key and SYSRESETREQ: the chip resets (set by the chip).
    std::function<void()> on_reset_request;

    // Reset state the kit's start-up code leaves: caches on, vector table at the flash base,
    // thread mode on the process stack.
    void startup_state();

    uint32_t primask = 0, basepri = 0, msp = 0, psp = 0, control = 0;
    // IPSR: 0 in thread mode, 16 + line in an interrupt's handler.
    uint32_t ipsr = 0;
    bool dcache_on() { return value(CCR) & CCR_DC; }
    uint32_t mpu_rbar(unsigned region) const { return rbar_[region]; }
    uint32_t mpu_rasr(unsigned region) const { return rasr_[region]; }
    // The data cache is off and every set and way was cleaned and invalidated (DCCISW) after
    // it went off: nothing stale or dirty is left for whoever switches it on next. A line
    // cleaned while the cache is on may fill again, so it does not count.
    bool dcache_clean();
    // The instruction cache is off and ICIALLU was written after it went off.
    bool icache_invalidated();

    // Data-cache maintenance by address, seen by the flash's cache model.
    std::function<void(uint32_t addr)> on_dcimvac;
    std::function<void()> on_dcache_off;

    // The branch out of the firmware.
    std::optional<Handoff> handoff;
    std::function<void(const Handoff &)> on_handoff;

  private:
    std::array<uint32_t, 16> rbar_{}, rasr_{};
    std::bitset<dcache_sets * dcache_ways> dc_cleaned_;
    bool ic_invalidated_ = false;
};

} // namespace sim
