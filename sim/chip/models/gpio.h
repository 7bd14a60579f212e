// SPDX-License-Identifier: Apache-2.0
// A GPIO port: MODER to AFRH, ODR, BSRR and IDR, with a history of pin levels so that a test
// can measure blink periods and the activity indicator.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/chip/clock.h"
#include "sim/chip/regblock.h"

namespace sim {

class Gpio : public RegBlock {
  public:
    static constexpr uint32_t base(unsigned port) { return 0x58020000 + 0x400 * port; }
    enum : uint32_t {
        MODER = 0x00,
        OTYPER = 0x04,
        OSPEEDR = 0x08,
        PUPDR = 0x0C,
        IDR = 0x10,
        ODR = 0x14,
        BSRR = 0x18,
        LCKR = 0x1C,
        AFRL = 0x20,
        AFRH = 0x24,
    };
    struct Edge {
        Time time;
        unsigned pin;
        bool level;
    };

    Gpio(unsigned port, const Clock &clock);
    void reset_port(); // the RCC reset pulse of this port

    bool level(unsigned pin) const { return levels_ >> pin & 1; }
    unsigned mode(unsigned pin) { return value(MODER) >> (2 * pin) & 3; }
    const std::vector<Edge> &history() const { return history_; }
    // Changes of one pin, in order.
    std::vector<Edge> edges(unsigned pin) const;

  private:
    uint16_t compute_levels();
    void update();

    const Clock &clock_;
    uint16_t levels_ = 0;
    std::vector<Edge> history_;
};

} // namespace sim
