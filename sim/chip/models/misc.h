// SPDX-License-Identifier: Apache-2.0
// Small blocks the firmware touches in passing: the debug unit's identity code, the unique
// device ID, the random number generator and the AXI interconnect register.
#pragma once

#include <array>
#include <cstdint>

#include "sim/chip/regblock.h"

namespace sim {

class Dbgmcu : public RegBlock {
  public:
    static constexpr uint32_t base = 0x5C001000;
    static constexpr uint32_t default_idcode = 0x20036450; // STM32H743, revision V
    Dbgmcu();
    void set_idcode(uint32_t v) { value(0x00) = v; }
};

// 96-bit unique ID at 0x1FF1E800 (three words) and the flash size word at +0x80.
class UniqueId : public RegBlock {
  public:
    static constexpr uint32_t base = 0x1FF1E800;
    static constexpr std::array<uint8_t, 12> default_uid = {0x1F, 0xA0, 0x33, 0x00, 0x0D, 0x51,
                                                            0x36, 0x34, 0x38, 0x39, 0x32, 0x30};
    UniqueId();
    // The 12 bytes in ascending address order.
    void set_bytes(const std::array<uint8_t, 12> &b);
    std::array<uint8_t, 12> bytes();
    uint32_t word(unsigned i) { return value(4 * i); }
};

class Rng : public RegBlock {
  public:
    static constexpr uint32_t base = 0x48021800;
    Rng();
};

class Axi : public RegBlock {
  public:
    static constexpr uint32_t base = 0x51000000;
    static constexpr uint32_t TARG7_FN_MOD = 0x8108;
    Axi();
};

} // namespace sim
