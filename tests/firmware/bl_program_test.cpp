// SPDX-License-Identifier: Apache-2.0
// Programming commands: erase, program with the held-back first flash word, read back,
// CRC, boot and the baud-rate change.
#include <gtest/gtest.h>

#include <random>

#include "bootloader/support.h"
#include "harness/served.h"

using namespace h7test;

namespace {

constexpr uint32_t capacity = 0x1E0000;
constexpr uint32_t app = 0x20000; // application area's offset in the flash cells

bytes random_image(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    bytes img(n);
    for (auto &b : img) b = uint8_t(rng());
    return img;
}

class Program : public ::testing::Test {
  protected:
    Served b;
    Port port = Port::uart7;

    void SetUp() override {
        b.open_gate(port);
        // Line-rate timing off: these tests are about the commands, not the wire.
        b.uart(port).timed = false;
    }
    std::string cmd(const bytes &c, size_t n, Time within = ms(300)) { return hex(b.command(port, c, n, within)); }
    std::string erase(uint8_t op = 0x23) { return cmd({op, 0x20}, 2, sec(40)); }
    std::string chunk(const bytes &data) { return cmd(program_command(data, 0), 2); }
    void upload(const bytes &img) {
        for (size_t at = 0; at < img.size(); at += 252) ASSERT_EQ(cmd(program_command(img, at), 2), "12 10") << at;
    }
    bytes read(uint8_t n) {
        bytes r = b.command(port, {0x28, n, 0x20}, n + 2u);
        EXPECT_EQ(hex(bytes(r.end() - 2, r.end())), "12 10");
        return bytes(r.begin(), r.end() - 2);
    }
    uint32_t checksum() {
        bytes r = b.command(port, {0x29, 0x20}, 6, sec(5));
        EXPECT_EQ(r.size(), 6u);
        return r.size() == 6 ? rd32(r, 0) : 0;
    }
    bytes flash(uint32_t offset, size_t n) {
        auto &c = b.chip.flash.cells();
        return bytes(c.begin() + app + offset, c.begin() + app + offset + long(n));
    }
};

} // namespace

TEST_F(Program, ChunksBeforeAnEraseAreRefused) {
    EXPECT_EQ(chunk({1, 2, 3, 4}), "12 13");
    EXPECT_EQ(erase(), "12 10");
    EXPECT_EQ(chunk({}), "12 10"); // nothing written, offset unchanged
    EXPECT_EQ(chunk({1, 2, 3, 4}), "12 10");
    EXPECT_EQ(cmd({0x29, 0x20}, 6, sec(5)).size(), 17u); // the 4 bytes sit in held_block
}

TEST_F(Program, ALengthNotAMultipleOfFourIsRefusedAtOnce) {
    EXPECT_EQ(erase(), "12 10");
    // The six data bytes that follow are taken as commands (NOPs here).
    EXPECT_EQ(cmd({0x27, 0x06, 0x31, 0x31, 0x35, 0x31, 0x31, 0x35}, 14), "12 13 12 10 12 10 12 10 12 10 12 10 12 10");
}

TEST_F(Program, TheLastChunkMayEndExactlyAtTheCapacity) {
    EXPECT_EQ(erase(), "12 10");
    bytes blank(252, 0xFF);
    uint32_t at = 0;
    for (; at + 252 <= capacity - 4; at += 252) ASSERT_EQ(chunk(blank), "12 10") << at;
    bytes rest(capacity - at, 0xAB);
    ASSERT_LE(rest.size(), 252u);
    EXPECT_EQ(chunk({0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}), rest.size() >= 8 ? "12 10" : "12 13");
}

TEST_F(Program, TheFirstFlashWordIsWrittenLast) {
    bytes img = random_image(2000, 1);
    EXPECT_EQ(erase(), "12 10");
    upload(img);
    EXPECT_EQ(hex(read(32)), hex(bytes(32, 0xFF))); // held back
    EXPECT_EQ(checksum(), area_crc(img));           // counted from the held block
    EXPECT_EQ(flash(0, 32), bytes(32, 0xFF));
    EXPECT_EQ(cmd({0x30, 0x20}, 2), "12 10");
    b.run_for(ms(150));
    EXPECT_EQ(b.returns.size(), 1u);
    EXPECT_EQ(flash(0, img.size()), img);
}

TEST_F(Program, TheHeldBlockGathersFromSeveralChunks) {
    bytes img = random_image(268, 2);
    EXPECT_EQ(erase(), "12 10");
    upload(bytes(img.begin(), img.begin() + 16));
    upload(bytes(img.begin() + 16, img.end()));
    EXPECT_EQ(checksum(), area_crc(img));
    EXPECT_EQ(cmd({0x30, 0x20}, 2), "12 10");
    b.run_for(ms(150));
    EXPECT_EQ(flash(0, img.size()), img);
}

TEST_F(Program, BufferedWordsReadErasedUntilTheChecksumFlushesThem) {
    bytes img = random_image(100, 3); // ends 4 bytes past a flash word
    EXPECT_EQ(erase(), "12 10");
    upload(img);
    read(64);
    EXPECT_EQ(hex(read(36)), hex(bytes(img.begin() + 64, img.begin() + 96)) + " FF FF FF FF");
    checksum();
    b.command(port, {0x22, 0x01, 0x20}, 6); // rewinds the read offset
    read(64);
    EXPECT_EQ(hex(read(36)), hex(bytes(img.begin() + 64, img.end())));
}

TEST(ProgramGate, ChecksumAndReadAreAnsweredWithTheGateShut) {
    Served b;
    bytes r = b.command(Port::uart7, {0x29, 0x20}, 6, sec(10));
    ASSERT_EQ(r.size(), 6u);
    // Over an erased area the CRC is that of image_capacity bytes of 0xFF.
    EXPECT_EQ(rd32(r, 0), area_crc({}));
    EXPECT_EQ(hex(b.command(Port::uart7, {0x28, 0x08, 0x20}, 10)), "FF FF FF FF FF FF FF FF 12 10");
}

TEST_F(Program, AnImageStartingWithAnErasedWordKeepsNothingBack) {
    bytes img = random_image(64, 4);
    std::fill(img.begin(), img.begin() + 4, 0xFF);
    EXPECT_EQ(erase(), "12 10");
    upload(img);
    bytes expect_flash = img;
    std::fill(expect_flash.begin(), expect_flash.begin() + 32, 0xFF);
    EXPECT_EQ(checksum(), area_crc(expect_flash));
    EXPECT_EQ(cmd({0x30, 0x20}, 2), "12 10");
    b.run_for(ms(150));
    EXPECT_EQ(flash(0, 64), expect_flash);
}

TEST(ProgramBoot, BootWithNothingProgrammedAndWithoutSync) {
    Served b;
    Time t0 = b.now();
    EXPECT_EQ(hex(b.command(Port::usart3, {0x30, 0x20}, 2, sec(5))), "12 10");
    b.run_for(ms(200));
    ASSERT_EQ(b.returns.size(), 1u);
    EXPECT_GE(b.returns[0] - t0, ms(100));
    EXPECT_EQ(hex(b.command(Port::usart3, {0x30, 0x21}, 2, sec(5))), "12 13");
}

TEST_F(Program, EraseWithoutItsEocIsInvalidAndTheTimeOutMayComeBack) {
    EXPECT_EQ(cmd({0x23, 0x21}, 2), "12 13");
    EXPECT_EQ(chunk({1, 2, 3, 4}), "12 13"); // no erase happened
}

TEST_F(Program, SetBaudAnswersAtTheOldRateThenChangesThatUartAlone) {
    b.uart(port).timed = true;
    EXPECT_EQ(b.chip.uart7.baud(), 115207u);
    b.send(port, {0x33, 0x00, 0xC2, 0x01, 0x00, 0x20}); // 115200 -> 115200? no: 0x0001C200
    EXPECT_EQ(hex(b.expect(port, 2, ms(50))), "12 10");
    b.run_for(ms(10));
    EXPECT_EQ(b.chip.uart7.baud(), 115207u);
    b.send(port, {0x33, 0x00, 0x84, 0x03, 0x00, 0x20}); // 230400
    EXPECT_EQ(hex(b.expect(port, 2, ms(50))), "12 10");
    b.run_for(ms(10));
    EXPECT_EQ(b.chip.uart7.baud(), 100000000u / 434);
    EXPECT_EQ(b.chip.uart5.baud(), 115207u);
    EXPECT_EQ(b.chip.usart3.baud(), 115207u);
    EXPECT_EQ(cmd({0x21, 0x20}, 2), "12 10");
    // A rate the UART cannot produce is refused; the link keeps working.
    b.send(port, {0x33, 0x00, 0x00, 0x00, 0x00, 0x20});
    EXPECT_EQ(hex(b.expect(port, 2, ms(50))), "12 10");
    b.run_for(ms(10));
    EXPECT_EQ(b.chip.uart7.baud(), 100000000u / 434);
    EXPECT_EQ(cmd({0x21, 0x20}, 2), "12 10");
}

class WholeUpload : public ::testing::TestWithParam<Port> {};

TEST_P(WholeUpload, OneMebibyteVerifiedByCrcAndReadBack) {
    Port p = GetParam();
    Served b;
    bytes img = random_image(1 << 20, 9);
    if (p != Port::usb) b.uart(p).timed = false;
    b.open_gate(p);
    ASSERT_EQ(hex(b.command(p, {0x40, 0x20}, 2, sec(40))), "12 10");
    for (size_t at = 0; at < img.size(); at += 252)
        ASSERT_EQ(hex(b.command(p, program_command(img, at), 2)), "12 10") << at;
    bytes r = b.command(p, {0x29, 0x20}, 6, sec(5));
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(rd32(r, 0), area_crc(img));
    ASSERT_EQ(hex(b.command(p, {0x30, 0x20}, 2)), "12 10");
    b.run_for(ms(150));
    // Read back every byte through the protocol in a new call of the loop.
    b.command(p, {0x22, 0x01, 0x20}, 6);
    bytes back;
    while (back.size() < img.size()) {
        bytes part = b.command(p, {0x28, 252, 0x20}, 254);
        ASSERT_EQ(part.size(), 254u) << back.size();
        back.insert(back.end(), part.begin(), part.end() - 2);
    }
    back.resize(img.size());
    EXPECT_TRUE(back == img);
}

INSTANTIATE_TEST_SUITE_P(Ports, WholeUpload, ::testing::Values(Port::usb, Port::uart7, Port::uart5, Port::usart3),
                         [](const auto &tp) { return std::string(port_name(tp.param)); });

TEST_F(Program, EraseSkipsBlankSectorsAndEraseAllErasesEvery) {
    EXPECT_EQ(erase(0x23), "12 10");
    EXPECT_EQ(b.chip.flash.erases(), 0u);
    EXPECT_EQ(erase(0x40), "12 10");
    EXPECT_EQ(b.chip.flash.erases(), 15u);
    b.chip.flash.cells()[app + 5 * 0x20000 + 100] = 0; // one sector written
    EXPECT_EQ(erase(0x23), "12 10");
    EXPECT_EQ(b.chip.flash.erases(), 16u);
    EXPECT_EQ(b.chip.flash.cells()[app + 5 * 0x20000 + 100], 0xFF);
}

// Flash faults: the reply and what the loop keeps afterwards.

TEST_F(Program, ASectorThatWillNotEraseFails) {
    b.chip.flash.cells()[app + 3 * 0x20000] = 0;
    b.chip.flash.fail_erase(4); // sector 3 of the area is flash page 4
    EXPECT_EQ(erase(), "12 11");
    EXPECT_TRUE(b.gpiod().level(11));        // dark
    EXPECT_EQ(chunk({1, 2, 3, 4}), "12 13"); // the offset was not touched
    b.run_for(sec(6));
    EXPECT_TRUE(b.returns.empty()); // the erase cancelled the time-out all the same
}

TEST_F(Program, ABlankCheckFailureLeavesTheOffsetAtTheWord) {
    // A word written behind the erase's back, in sector 13, erased or skipped already, while
    // the last sector is erased.
    const uint32_t bad = 14 * 0x20000 - 128;
    b.chip.flash.cells()[app + 14 * 0x20000] = 0;
    b.chip.flash.on_operation([&](const sim::Flash::Operation &op) {
        if (op.kind == sim::Flash::Operation::erase) b.chip.flash.cells()[app + bad] = 0x00;
    });
    EXPECT_EQ(erase(), "12 11");
    EXPECT_FALSE(b.gpiod().level(11)); // steady: lit
    // The next chunks go to the failing word: one equal to it (skipped), then one more.
    bytes same(32, 0xFF);
    same[0] = 0x00;
    EXPECT_EQ(chunk(same), "12 10");
    EXPECT_EQ(chunk(bytes(32, 0x22)), "12 10");
    EXPECT_EQ(flash(bad + 32, 32), bytes(32, 0x22));
    EXPECT_EQ(flash(32, 32), bytes(32, 0xFF));
}

TEST_F(Program, AWordThatWillNotProgramFails) {
    EXPECT_EQ(erase(), "12 10");
    b.chip.flash.fail_word(0x08020000 + 64);
    bytes img = random_image(252, 5);
    EXPECT_EQ(chunk(img), "12 11");
    EXPECT_EQ(flash(32, 32), bytes(img.begin() + 32, img.begin() + 64)); // before it: kept
}

TEST_F(Program, AFlushThatFailsInTheChecksumIsInvalid) {
    EXPECT_EQ(erase(), "12 10");
    b.chip.flash.fail_word(0x08020000 + 32);
    EXPECT_EQ(chunk(random_image(40, 6)), "12 10"); // the second flash word is buffered
    EXPECT_EQ(cmd({0x29, 0x20}, 6, sec(5)), "12 13");
}

TEST_F(Program, AHeldBlockThatWillNotProgramFailsTheBootAndIsKept) {
    bytes img = random_image(64, 7);
    EXPECT_EQ(erase(), "12 10");
    upload(img);
    EXPECT_EQ(checksum(), area_crc(img));
    b.chip.flash.fail_word(0x08020000);
    EXPECT_EQ(cmd({0x30, 0x20}, 2), "12 11");
    b.run_for(ms(200));
    EXPECT_TRUE(b.returns.empty());       // the loop goes on
    EXPECT_EQ(checksum(), area_crc(img)); // still counted from the held block
    // ... and still committed by the next boot, which finds the word now wrongly programmed.
    EXPECT_EQ(cmd({0x30, 0x20}, 2), "12 11");
}
