// SPDX-License-Identifier: Apache-2.0
// CRC-32 with the reflected IEEE polynomial, no table, and no initial or final inversion:
// the common CRC-32 is ~crc32_small(~0, ...) of the same bytes. Calls chain.
#pragma once

#include <stdint.h>

uint32_t crc32_small(uint32_t crc, const uint8_t *buf, uint32_t len);
