// SPDX-License-Identifier: Apache-2.0
// The request recogniser of app/h7boot_app.h, as a C application runs it: the request
// found however the reads split it and whatever traffic is around it, and nothing else
// taken for it. Its other half, the stay request and the reset, runs on the emulated core
// (emulated_reboot_test).
#include <gtest/gtest.h>

#include <string>

#include "tests/app/h7boot_app_c.h"

namespace {

const std::string request = H7BOOT_REQUEST_TEXT;

// Feeds `stream` in reads of `chunk` bytes; how many requests it held, and the index of the
// last one's final byte.
std::pair<unsigned, unsigned> feed(const std::string &stream, size_t chunk = 1) {
    h7boot_request_recogniser r{};
    unsigned found = 0, last = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        unsigned n = unsigned(std::min(chunk, stream.size() - at)), l = 0;
        unsigned f = feed_all(&r, reinterpret_cast<const uint8_t *>(stream.data()) + at, n, &l);
        if (f) last = unsigned(at) + l;
        found += f;
    }
    return {found, last};
}

} // namespace

TEST(AppRequest, IsFoundInsideOtherTrafficHoweverTheReadsSplitIt) {
    const std::string before = "temp=21.5\r\nSTAY\r\n\r\nSTAY_IN_BOOT\r\n\r\r\n", after = "temp=21.6\r\n";
    const std::string stream = before + request + after;
    for (size_t chunk : {1, 2, 3, 7, 16, 64}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(feed(stream, chunk), std::make_pair(1u, unsigned(before.size() + request.size() - 1)));
    }
    EXPECT_EQ(feed(request + request).first, 2u) << "each request counts";
    EXPECT_EQ(feed(request.substr(0, request.size() - 1) + request).first, 1u) << "a cut one, then a whole one";
}

TEST(AppRequest, OneByteOffIsNotTheRequest) {
    for (size_t i = 0; i < request.size(); ++i) {
        SCOPED_TRACE(i);
        std::string changed = request;
        changed[i] = char(changed[i] ^ 0x20);
        EXPECT_EQ(feed(changed).first, 0u);
        EXPECT_EQ(feed(request.substr(0, i) + request.substr(i + 1)).first, 0u) << "one byte left out";
    }
}

TEST(AppRequest, NoByteOfItIsACommandOfTheBootloader) {
    // The commands are 0x21 to 0x40 and each ends in 0x20: a board already in its bootloader
    // skips every byte of the request.
    for (char c : request) EXPECT_FALSE(uint8_t(c) >= 0x20 && uint8_t(c) <= 0x40) << int(c);
}

TEST(AppRequest, TheTouchIs1200Baud) {
    EXPECT_TRUE(touch_rate(1200));
    for (uint32_t rate : {0u, 300u, 1201u, 9600u, 115200u}) EXPECT_FALSE(touch_rate(rate)) << rate;
}
