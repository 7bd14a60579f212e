// SPDX-License-Identifier: Apache-2.0
// The device's CRC-32: the reflected IEEE polynomial, started from 0, no final inversion.
#pragma once

#include <cstdint>
#include <span>

namespace h7upload {

uint32_t crc32_small(uint32_t crc, std::span<const uint8_t> data);
// The CRC the device reports for an area of `capacity` bytes holding `image` followed by
// erased flash.
uint32_t area_crc(std::span<const uint8_t> image, uint32_t capacity);

} // namespace h7upload
