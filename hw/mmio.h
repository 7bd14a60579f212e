// SPDX-License-Identifier: Apache-2.0
// The firmware's only way to touch chip registers: loads and stores by address.
// On the chip these are volatile accesses; on the host they reach the simulated bus.
#pragma once

#include <stdint.h>

#include "hw_mmio_impl.h" // per platform: kit/port/stm32h7 or kit/port/sim

// Read-modify-write helpers, each one load and one store, as the register conventions want.
inline void mmio_set32(uint32_t addr, uint32_t bits) { mmio_write32(addr, mmio_read32(addr) | bits); }
inline void mmio_clear32(uint32_t addr, uint32_t bits) { mmio_write32(addr, mmio_read32(addr) & ~bits); }

// Polls until all of `bits` read set (or clear): the hardware's own short waits.
inline void mmio_wait_set(uint32_t addr, uint32_t bits) {
    while ((mmio_read32(addr) & bits) != bits) {
    }
}
inline void mmio_wait_clear(uint32_t addr, uint32_t bits) {
    while (mmio_read32(addr) & bits) {
    }
}
