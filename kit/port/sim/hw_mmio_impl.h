// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdint.h>

uint32_t mmio_read32(uint32_t addr);
void mmio_write32(uint32_t addr, uint32_t value);
uint8_t mmio_read8(uint32_t addr);
