// SPDX-License-Identifier: Apache-2.0
#include "crc.h"

#include <algorithm>
#include <array>

#include <zlib.h>

namespace h7upload {

// zlib's crc32 inverts the register on the way in and out; undoing both turns it into the
// device's plain register arithmetic.
uint32_t crc32_small(uint32_t crc, std::span<const uint8_t> data) {
    uLong c = ~crc & 0xFFFFFFFFu;
    while (!data.empty()) {
        auto n = std::min<size_t>(data.size(), 1u << 30);
        c = crc32(c, data.data(), uInt(n));
        data = data.subspan(n);
    }
    return ~uint32_t(c);
}

uint32_t area_crc(std::span<const uint8_t> image, uint32_t capacity) {
    static const std::array<uint8_t, 4096> erased = [] {
        std::array<uint8_t, 4096> a;
        a.fill(0xFF);
        return a;
    }();
    auto used = std::min<size_t>(image.size(), capacity);
    uint32_t crc = crc32_small(0, image.first(used));
    for (size_t left = capacity - used; left;) {
        size_t n = std::min(left, erased.size());
        crc = crc32_small(crc, std::span(erased).first(n));
        left -= n;
    }
    return crc;
}

} // namespace h7upload
