// SPDX-License-Identifier: Apache-2.0
// The CRC routine against its vectors and against zlib's CRC-32.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "bootloader/crc.h"

namespace {
uint32_t crc_of(const std::string &s, uint32_t from = 0) {
    return crc32_small(from, reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size()));
}
} // namespace

TEST(Crc, Vectors) {
    EXPECT_EQ(crc_of("123456789"), 0x2DFD2D88u);
    EXPECT_EQ(crc_of("abc"), 0xCA6598D0u);
    EXPECT_EQ(crc_of(std::string(4, '\xFF')), 0xDEBB20E3u);
    // A register of 0 stays 0 through zero bytes, however many there are, so with this start value
    // leading zeros do not change the result.
    EXPECT_EQ(crc_of(std::string(1000, '\0')), 0u);
    EXPECT_EQ(crc_of("56789", crc_of("1234")), 0x2DFD2D88u);
    EXPECT_EQ(crc32_small(0x12345678, nullptr, 0), 0x12345678u);
}

TEST(Crc, AgreesWithZlib) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> buf(rng() % 5000);
        for (auto &b : buf) b = uint8_t(rng());
        uint32_t ours = crc32_small(0, buf.data(), uint32_t(buf.size()));
        // zlib inverts both the value passed in and the result. Passing 0xFFFFFFFF therefore
        // starts its register at 0, like ours, and the ~ below undoes the final inversion.
        uint32_t theirs = uint32_t(crc32(0xFFFFFFFF, buf.data(), uInt(buf.size())));
        ASSERT_EQ(ours, ~theirs) << buf.size();
    }
}
