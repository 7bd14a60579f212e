// SPDX-License-Identifier: Apache-2.0
#include "bootloader/crc.h"

// Works lowest bit first. From a crc of 0, leading zero bytes leave it 0.
uint32_t crc32_small(uint32_t crc, const uint8_t *buf, uint32_t len) {
    while (len--) {
        crc ^= *buf++;
        for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}
