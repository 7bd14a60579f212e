// SPDX-License-Identifier: Apache-2.0
// What the emulated core's two units share: the emulator's errors as exceptions, and the
// length of a Thumb instruction.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim::emulated_m7 {

inline void check(uc_err e, const char *what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("CPU emulator: ") + what + ": " + uc_strerror(e));
}

// Whether an instruction that starts with this halfword is 32 bits long.
inline bool is_32bit(uint16_t first_halfword) { return (first_halfword >> 11) >= 0x1D; }

} // namespace sim::emulated_m7
