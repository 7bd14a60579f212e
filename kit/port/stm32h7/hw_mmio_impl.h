// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdint.h>

inline uint32_t mmio_read32(uint32_t addr) { return *reinterpret_cast<volatile uint32_t *>(addr); }
inline void mmio_write32(uint32_t addr, uint32_t value) { *reinterpret_cast<volatile uint32_t *>(addr) = value; }
inline uint8_t mmio_read8(uint32_t addr) { return *reinterpret_cast<volatile uint8_t *>(addr); }
