// SPDX-License-Identifier: Apache-2.0
#include "common/bytes.h"

#include <zlib.h>

#include <cstdio>
#include <random>
#include <stdexcept>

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

// Least significant byte first, the inverse of le32; at() throws std::out_of_range when fewer than
// four bytes follow, so a short reply cannot be read past its end.
uint32_t rd32(const bytes &b, size_t at) {
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

std::string gdb_packet(const std::string &data) {
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    char check[4];
    // The sum is taken modulo 256: "OK" is 4F + 4B = 9A, giving "$OK#9a".
    std::snprintf(check, sizeof check, "#%02x", sum & 0xFF);
    return "$" + data + check;
}

uint32_t area_crc(const bytes &image) {
    bytes area(image);
    area.resize(0x1E0000, 0xFF);
    // zlib inverts the register on entry and on exit, so passing 0xFFFFFFFF starts it at 0 and the
    // outer ~ undoes the final inversion.
    return ~uint32_t(crc32(0xFFFFFFFF, area.data(), uInt(area.size())));
}

bytes startable_image(size_t size, uint32_t seed) {
    constexpr uint32_t app_base = 0x08020000;
    if (size < 32 || size % 4) throw std::invalid_argument("an image is whole words, at least 32 bytes");
    std::mt19937 gen(seed);
    bytes image(size);
    for (auto &b : image) b = uint8_t(gen());
    auto put = [&](size_t at, uint32_t v) {
        bytes w = le32(v);
        std::copy(w.begin(), w.end(), image.begin() + long(at));
    };
    put(0, 0x20020000);                                      // initial stack pointer: top of DTCM
    // An even offset below size, plus 1 for the Thumb bit: with size 32, from 1 to 31.
    put(4, app_base + uint32_t(gen() % (size / 2)) * 2 + 1); // a Thumb entry inside the image
    for (size_t at = 8; at < 32; at += 4)
        if (rd32(image, at) == 0xFFFFFFFF) put(at, 0);
    return image;
}

bytes route_image(uint32_t seed) {
    constexpr size_t block = 252;
    bytes image = startable_image(3 * block, seed);
    // Read with a length of 248, the last four bytes become EOC, 29 20, and 30, whose EOC is the
    // chunk's own.
    const bytes short_length = {0x20, 0x29, 0x20, 0x30},
                lost_length = {0x04, 0x11, 0x22, 0x33, 0x44, 0x20, 0x29, 0x20, 0x30, 0x20};
    for (size_t at = 0; at < image.size(); at += block) {
        // Block 0 is skipped because its start holds the stack pointer and entry.
        if (at) std::copy(lost_length.begin(), lost_length.end(), image.begin() + long(at));
        std::copy(short_length.begin(), short_length.end(), image.begin() + long(at + block) - 4);
    }
    return image;
}

} // namespace h7test
