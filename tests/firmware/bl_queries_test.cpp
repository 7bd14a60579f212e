// SPDX-License-Identifier: Apache-2.0
// Device and chip queries, and the chip identity behind them.
#include <gtest/gtest.h>

#include "bootloader/support.h"
#include "harness/served.h"

using namespace h7test;

TEST(Queries, RepliesAreByteExact) {
    Served b;
    const struct {
        bytes cmd;
        const char *reply;
    } cases[] = {
        {{0x22, 0x01, 0x20}, "05 00 00 00 12 10"},
        {{0x22, 0x02, 0x20}, "74 04 00 00 12 10"}, // board type 1140
        {{0x22, 0x03, 0x20}, "00 00 00 00 12 10"},
        {{0x22, 0x04, 0x20}, "00 00 1E 00 12 10"},
        {{0x22, 0x05, 0x20}, "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 12 10"},
        {{0x22, 0x06, 0x20}, "00 00 00 00 12 10"},
        {{0x22, 0x07, 0x20}, "12 13"},
        {{0x22, 0x00, 0x20}, "12 13"},
        {{0x2C, 0x20}, "50 64 03 20 12 10"},
        {{0x2E, 0x20}, "13 00 00 00 53 54 4D 33 32 48 37 34 33 2F 37 35 33 2F 37 35 30 2C 56 12 10"},
        {{0x2A, 0x00, 0x00, 0x00, 0x00, 0x20}, "00 00 00 00 12 10"},
        {{0x2A, 0xFF, 0xFF, 0xFF, 0xFF, 0x20}, "00 00 00 00 12 10"},
        {{0x37, 0x05, 0x00, 0x00, 0x00, 0x20}, "00 00 00 00 12 10"},
        {{0x2B, 0x00, 0x00, 0x00, 0x00, 0x20}, "1F A0 33 00 12 10"},
        {{0x2B, 0x04, 0x00, 0x00, 0x00, 0x20}, "0D 51 36 34 12 10"},
        {{0x2B, 0x08, 0x00, 0x00, 0x00, 0x20}, "38 39 32 30 12 10"},
        {{0x2B, 0x01, 0x00, 0x00, 0x00, 0x20}, "00 00 00 00 12 10"},
        {{0x2C, 0x21}, "12 13"},
        {{0x2B, 0x00, 0x00, 0x00}, "12 13"}, // a partial word
    };
    b.command(Port::uart7, {0x31}, 2); // lock, so the argument time-outs apply to one port
    for (const auto &c : cases) {
        size_t want = std::string(c.reply).size() / 3 + 1;
        EXPECT_EQ(hex(b.command(Port::uart7, c.cmd, want, ms(300))), c.reply) << hex(c.cmd);
    }
}

TEST(Queries, VectorWordsComeFromFlash) {
    sim::PowerOn p;
    p.flash.assign(0x200000, 0xFF);
    for (uint32_t i = 0; i < 16; ++i) p.flash[0x20000 + 28 + i] = uint8_t(i + 1);
    Served b(0, p);
    // Unlocked, the item byte is waited for on each port in turn: allow for all four.
    EXPECT_EQ(hex(b.command(Port::uart5, {0x22, 0x05, 0x20}, 18, sec(5))),
              "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 12 10");
}

TEST(Queries, DeviceInfoResetsTheReadOffsetOnlyPastItsEoc) {
    Served b;
    b.command(Port::uart7, {0x31}, 2);
    auto read4 = [&] { return b.command(Port::uart7, {0x28, 0x04, 0x20}, 6); };
    read4();
    read4(); // read offset now 8
    // A refused item past its EOC still resets the offset.
    EXPECT_EQ(hex(b.command(Port::uart7, {0x22, 0x07, 0x20}, 2)), "12 13");
    sim::Flash &f = b.chip.flash;
    f.cells()[0x20000] = 0x5A; // offset 0 now distinguishable
    EXPECT_EQ(hex(read4()), "5A FF FF FF 12 10");
    // A wrong EOC changes nothing, and the 0x21 is gone (not taken as a sync).
    EXPECT_EQ(hex(b.command(Port::uart7, {0x22, 0x02, 0x21}, 4)), "12 13");
    EXPECT_EQ(hex(read4()), "FF FF FF FF 12 10"); // offset 4: not reset
}

TEST(Queries, ItemsBeforeSyncAreAnsweredButOpenTheGateOnlyWithIt) {
    Served b(5000);
    for (uint8_t item : {1, 2, 4}) EXPECT_EQ(b.command(Port::uart5, {0x22, item, 0x20}, 6, sec(5)).size(), 6u);
    EXPECT_EQ(locked_uart, 2); // a query answered OK locks the port, before any sync
    EXPECT_EQ(hex(b.command(Port::uart5, {0x23, 0x20}, 2)), "12 13");
    EXPECT_EQ(hex(b.command(Port::uart5, {0x21, 0x20}, 2)), "12 10"); // the gate opens here
    b.run_for(sec(6));
    EXPECT_TRUE(b.returns.empty()); // and that OK reply cancelled the time-out
}

TEST(ChipIdentity, DescriptionTable) {
    struct Row {
        uint32_t device_id, revision_id, max;
        const char *text;
    };
    const Row rows[] = {
        {0x450, 0x2003, 20, "STM32H743/753/750,V"},
        {0x483, 0x1001, 20, "STM32H73x/72x,Z"},
        {0x000, 0x1003, 20, "STM32H7???,Y"},
        {0x7FF, 0x2001, 20, ",X"},
        {0x450, 0x1234, 20, "STM32H743/753/750,"},
        {0x450, 0x2003, 19, "STM32H743/753/750,"},
        {0x450, 0x2003, 18, "STM32H743/753/750"},
        {0x450, 0x2003, 10, "STM32H743"},
        {0x450, 0x2003, 1, ""},
        {0x450, 0x2003, 0, ""},
    };
    for (const Row &r : rows) {
        sim::Chip chip;
        // Bits 12 to 15 lie between the fields and are not part of either.
        chip.dbgmcu.set_idcode(r.revision_id << 16 | 0xF000 | r.device_id);
        uint8_t buf[24];
        memset(buf, 0xEE, sizeof buf);
        uint32_t n = get_mcu_desc(r.max, buf);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), r.text) << r.max;
        EXPECT_EQ(buf[n], 0xEE) << "no terminator";
        EXPECT_EQ(get_mcu_id(), r.revision_id << 16 | 0xF000 | r.device_id);
    }
}

TEST(ChipIdentity, SerialWordsNeverLoadOutsideTheIdentifier) {
    sim::Chip chip; // any unmapped load would be a bus fault and end the test
    chip.uid.set_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(flash_func_read_sn(0), 0x04030201u);
    EXPECT_EQ(flash_func_read_sn(4), 0x08070605u);
    EXPECT_EQ(flash_func_read_sn(8), 0x0C0B0A09u);
    for (uint32_t off : {1u, 2u, 3u, 9u, 11u, 12u, 16u, 0x80u, 0x7FFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFFFFFu})
        EXPECT_EQ(flash_func_read_sn(off), 0u) << off;
    EXPECT_EQ(flash_func_read_otp(0), 0u);
    EXPECT_EQ(flash_func_read_otp(0xFFFFFFFF), 0u);
}
