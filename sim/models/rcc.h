// Reset and clock control, power control and the RTC backup registers: the backup domain
// and the reset-cause flags live here, and they outlive a reset that keeps VBAT powered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/regblock.h"

namespace sim {

class Pwr : public RegBlock {
  public:
    static constexpr uint32_t base = 0x58024800;
    Pwr();
    bool dbp() const;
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
        CR = 0x00, CFGR = 0x10, BDCR = 0x70, CSR = 0x74, AHB1RSTR = 0x80, AHB4RSTR = 0x88,
        APB1LRSTR = 0x90, RSR = 0xD0, AHB1ENR = 0xD8, AHB2ENR = 0xDC, AHB4ENR = 0xE0,
        APB1LENR = 0xE8, APB1HENR = 0xEC, APB2ENR = 0xF0, AHB2LPENR = 0x104,
        APB1LLPENR = 0x110, APB1HLPENR = 0x114, APB2LPENR = 0x118,
    };
    static constexpr uint32_t RSR_RMVF = 1u << 16, BDCR_LSERDY = 1u << 1, BDCR_VSWRST = 1u << 16;
    Rcc(const Pwr &pwr, Rtc &rtc);

    // Runs when a bit of a reset register rises (a reset pulse begins).
    void on_reset_pulse(uint32_t rstr_offset, uint32_t bit, std::function<void()> fn);
    // Reset flags as the chip shows them after power-on (remove-flags request not held).
    void set_reset_flags(uint32_t rsr) { value(RSR) = rsr & ~RSR_RMVF; }
    // The backup-domain control register as it stands at power-on.
    void set_bdcr(uint32_t v) { value(BDCR) = v; }

  private:
    struct Pulse {
        uint32_t reg, bit;
        std::function<void()> fn;
    };
    std::vector<Pulse> pulses_;
};

} // namespace sim
