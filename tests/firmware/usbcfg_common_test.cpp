// SPDX-License-Identifier: Apache-2.0
// Expansion of the USB string templates into the 100-byte work area, and the string
// descriptors built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/usbcfg.h"
#include "board/usbcfg_common.h"
#include "sim/chip/chip.h"

namespace {

std::string repeat(const std::string &s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += s;
    return r;
}

// The work area inside a larger buffer, so a write past its end shows.
struct WorkArea {
    static constexpr size_t guard = 400;
    char bytes[USB_STRING_WORK_SIZE + guard];
    WorkArea() { std::memset(bytes, 0xEE, sizeof bytes); }
    bool guard_intact() const {
        for (size_t i = USB_STRING_WORK_SIZE; i < sizeof bytes; ++i)
            if (bytes[i] != char(0xEE)) return false;
        return true;
    }
};

sim::PowerOn with_uid() {
    sim::PowerOn p;
    p.uid = {0x1F, 0xA0, 0x33, 0x00, 0x0D, 0x51, 0x36, 0x34, 0x38, 0x39, 0x32, 0x30};
    return p;
}
const std::string serial = "1FA033000D51363438393230";
const std::string board = "Quillet4R-bdshot";

} // namespace

TEST(StringContains, MatchesAnywhereButNeverInAnEmptyText) {
    struct Case {
        const char *text, *pattern;
        bool found;
    };
    const Case cases[] = {
        {"", "", false},
        {"abc", "", true},
        {"", "%BOARD%", false},
        {"%BOARD%-BL", "%BOARD%", true},
        {"x-%BOARD%", "%BOARD%", true},
        {"x-%BOARD", "%BOARD%", false},
        {"%SERIAL", "%SERIAL%", false},
        {"%BOARD%SERIAL%", "%SERIAL%", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(string_contains(c.text, c.pattern), c.found) << '"' << c.text << "\" / \"" << c.pattern << '"';
}

TEST(StringSubstitute, TemplatesWithinTheLimitsExpandAsSpecified) {
    sim::Chip chip(with_uid());
    const std::string filler90 = repeat("x", 83), filler91 = repeat("x", 84);
    struct Case {
        std::string tmpl, expanded;
    };
    const Case cases[] = {
        {"Tarvane", "Tarvane"},
        {"%BOARD%-BL", board + "-BL"},
        {"%SERIAL%", serial},
        {"%BOARD% #%SERIAL%", board + " #" + serial},
        {"100% %BORD% %SERIAL %", "100% %BORD% %SERIAL %"}, // no placeholder begins there
        {"", ""},
        // 90 characters with %BOARD% estimate 99 and expand; 91 estimate 100 and do not.
        {filler90 + "%BOARD%", filler90 + board},
        {filler91 + "%BOARD%", filler91 + "%BOARD%"},
        {repeat("y", 75) + "%SERIAL%", repeat("y", 75) + serial},
        {repeat("y", 76) + "%SERIAL%", repeat("y", 76) + "%SERIAL%"},
        {repeat("z", 99), repeat("z", 99)},
    };
    for (const Case &c : cases) {
        WorkArea w;
        string_substitute(c.tmpl.c_str(), w.bytes);
        EXPECT_EQ(std::string(w.bytes), c.expanded) << c.tmpl;
        EXPECT_TRUE(w.guard_intact());
    }
    EXPECT_EQ(std::string(serial).size(), 24u);
}

// Counting a placeholder once, in 8 bits, lets these through to an expansion of 120, 192
// and 265 characters. None may write past the work area.
TEST(StringSubstitute, NoTemplateWritesPastTheWorkArea) {
    sim::Chip chip(with_uid());
    const std::string wrap = repeat("w", 225) + "%BOARD%%SERIAL%"; // 240 characters
    struct Case {
        std::string tmpl, result;
    };
    const Case cases[] = {
        {repeat("%SERIAL%", 5), repeat("%SERIAL%", 5)},
        {repeat("%BOARD%", 12), repeat("%BOARD%", 12)},
        {wrap, wrap.substr(0, 99)},
        {repeat("t", 150), repeat("t", 99)},
    };
    for (const Case &c : cases) {
        WorkArea w;
        string_substitute(c.tmpl.c_str(), w.bytes);
        EXPECT_TRUE(w.guard_intact()) << c.tmpl;
        EXPECT_EQ(std::string(w.bytes), c.result);
    }
}

TEST(SetupUsbString, LongestExpansionFillsItsBufferAsUtf16) {
    sim::Chip chip(with_uid());
    const std::string tmpl = repeat("y", 75) + "%SERIAL%"; // expands to 99 characters
    uint8_t buf[202 + 16];
    std::memset(buf, 0xEE, sizeof buf);
    USBDescriptor d{};
    setup_usb_string(&d, tmpl.c_str(), buf);
    EXPECT_EQ(d.ud_size, 200u);
    EXPECT_EQ(d.ud_string, buf);
    EXPECT_EQ(buf[0], 200);
    EXPECT_EQ(buf[1], 3);
    EXPECT_EQ(buf[2], 'y');
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(buf[2 + 2 * 75], '1');
    EXPECT_EQ(buf[2 + 2 * 98], '0');
    EXPECT_EQ(buf[3 + 2 * 98], 0);
    EXPECT_EQ(buf[200], 0xEE);
}
