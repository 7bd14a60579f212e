// SPDX-License-Identifier: Apache-2.0
// Reset and clock control, power control and the RTC backup registers: the backup domain
// and the reset-cause flags live here, and they outlive a reset that keeps VBAT powered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/chip/regblock.h"

namespace sim {

class Pwr : public RegBlock {
  public:
    static constexpr uint32_t base = 0x58024800;
    Pwr();
    bool dbp() const;
    // A system reset: CR2 (the backup regulator, in the backup domain) and CR3 (reset only
    // at power-on) keep their values.
    void system_reset();
};

class Rtc : public RegBlock {
  public:
    static constexpr uint32_t base = 0x58004000;
    explicit Rtc(const Pwr &pwr);
    uint32_t backup(unsigned i) const;
    void set_backup(unsigned i, uint32_t v); // host side: state at power-on
    void clear_backup();
};

class Rcc : public RegBlock {
  public:
    static constexpr uint32_t base = 0x58024400;
    enum : uint32_t {
        CR = 0x00,
        CFGR = 0x10,
        D1CFGR = 0x18,
        D2CFGR = 0x1C,
        PLLCKSELR = 0x28,
        PLLCFGR = 0x2C,
        PLL1DIVR = 0x30,
        PLL1FRACR = 0x34,
        D2CCIP2R = 0x54,
        BDCR = 0x70,
        CSR = 0x74,
        AHB1RSTR = 0x80,
        AHB4RSTR = 0x88,
        APB1LRSTR = 0x90,
        RSR = 0xD0,
        AHB1ENR = 0xD8,
        AHB2ENR = 0xDC,
        AHB4ENR = 0xE0,
        APB1LENR = 0xE8,
        APB1HENR = 0xEC,
        APB2ENR = 0xF0,
        APB1LLPENR = 0x110,
        APB1HLPENR = 0x114,
        APB2LPENR = 0x118,
    };
    static constexpr uint32_t RSR_RMVF = 1u << 16, BDCR_LSERDY = 1u << 1, BDCR_VSWRST = 1u << 16;
    // The flags a system reset sets besides its cause's own: the chip drives NRST (PINRSTF) and
    // resets the core (CPURSTF).
    static constexpr uint32_t RSR_CPURSTF = 1u << 17, RSR_PINRSTF = 1u << 22, RSR_SFTRSTF = 1u << 24,
                              RSR_IWDG1RSTF = 1u << 26;
    Rcc(const Pwr &pwr, Rtc &rtc);

    // Runs when a bit of a reset register rises (a reset pulse begins).
    void on_reset_pulse(uint32_t rstr_offset, uint32_t bit, std::function<void()> fn);
    // Runs after every write to the block, so that a model that counts in time (a timer)
    // follows its clock as it changes.
    void on_clock_change(std::function<void()> fn) { clock_listeners_.push_back(std::move(fn)); }
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // Reset flags as the chip shows them after power-on (remove-flags request not held).
    void set_reset_flags(uint32_t rsr) { value(RSR) = rsr & ~RSR_RMVF; }
    // The backup-domain control register as it stands at power-on.
    void set_bdcr(uint32_t v) { value(BDCR) = v; }
    // A system reset: the registers at their reset values and the system clock back on HSI,
    // but for the backup domain (BDCR) and the reset flags, to which `flags` are added.
    void system_reset(uint32_t flags);

    // Whether a peripheral's clock is on: `bit` of the enable register at `enr_offset`.
    bool enabled(uint32_t enr_offset, unsigned bit) { return value(enr_offset) >> bit & 1; }

    // The clock tree as the registers set it, in Hz (0 where a clock is off). The crystal
    // is the board's, not the chip's: a model parameter.
    uint32_t hse_hz = 16000000;
    enum class PllOut { p, q, r };
    uint64_t pll_hz(unsigned pll, PllOut out); // pll 1 to 3
    uint64_t sys_hz();                         // the source CFGR.SWS shows
    uint64_t cpu_hz();                         // after D1CPRE
    uint64_t hclk_hz();                        // after HPRE: AXI and AHB
    uint64_t pclk1_hz();                       // after D2PPRE1: APB1
    uint64_t apb1_timer_hz();                  // APB1's timers, by CFGR.TIMPRE
    uint64_t usart234578_hz();                 // kernel clock by D2CCIP2R.USART234578SEL

  private:
    uint64_t hsi_ck_hz(); // the HSI after its divider
    bool source_ready(uint32_t sw);
    uint64_t source_hz(uint32_t sw);

    uint32_t sws_ = 0; // the system clock in use: HSI after reset
    struct Pulse {
        uint32_t reg, bit;
        std::function<void()> fn;
    };
    std::vector<Pulse> pulses_;
    std::vector<std::function<void()>> clock_listeners_;
};

} // namespace sim
