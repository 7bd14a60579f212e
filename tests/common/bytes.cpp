#include "common/bytes.h"

#include <zlib.h>

#include <cstdio>

namespace h7test {

std::string hex(const bytes &b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

uint32_t rd32(const bytes &b, size_t at) {
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

uint32_t area_crc(const bytes &image) {
    bytes area(image);
    area.resize(0x1E0000, 0xFF);
    return ~uint32_t(crc32(0xFFFFFFFF, area.data(), uInt(area.size())));
}

} // namespace h7test
