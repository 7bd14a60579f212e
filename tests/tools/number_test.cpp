// SPDX-License-Identifier: Apache-2.0
// The number both programs read on their command lines.
#include <gtest/gtest.h>

#include "tools/common/number.h"

using h7tools::parse_number;

// Runs one table of texts through parse_number, each with its own upper limit, and compares the
// whole optional, so a refusal and a wrong value both fail.
TEST(Number, ReadsDecimalAndHexadecimalAndRefusesTheRest) {
    struct Case {
        const char *text;
        // Inclusive: 0xFFFFFFFF passes under UINT32_MAX, while 4294967296, one more, is refused.
        uint64_t max;
        // nullopt means refused, which keeps a refusal distinct from the valid result 0.
        std::optional<uint64_t> value;
    };
    // 18446744073709551616 is 2^64: wrapped into a uint64_t it would be 0 and pass the limit, so
    // overflow must be caught while parsing.
    const Case cases[] = {
        {"0", UINT64_MAX, 0},
        {"115200", UINT64_MAX, 115200},
        {"0x1F", UINT64_MAX, 0x1F},
        {"0Xabc", UINT64_MAX, 0xABC},
        {"0xFFFFFFFF", UINT32_MAX, 0xFFFFFFFF},
        {"0x100000000", UINT32_MAX, std::nullopt},
        {"4294967296", UINT32_MAX, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"010", UINT64_MAX, 10}, // no octal
        {"", UINT64_MAX, std::nullopt},
        {"0x", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {"+1", UINT64_MAX, std::nullopt},
        {"0x-1", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
        {"1 ", UINT64_MAX, std::nullopt},
        {"1k", UINT64_MAX, std::nullopt},
        {"0x1G", UINT64_MAX, std::nullopt},
        {"12ab", UINT64_MAX, std::nullopt},
    };
    // EXPECT_EQ lets the remaining rows run after a failure; the quotes make empty text and stray
    // spaces visible in the message.
    for (const Case &c : cases) EXPECT_EQ(parse_number(c.text, c.max), c.value) << '"' << c.text << '"';
}
