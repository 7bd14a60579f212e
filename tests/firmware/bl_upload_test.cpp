// SPDX-License-Identifier: Apache-2.0
// One upload, committed whole or not at all. The held-back first flash word reaches the flash
// only after an erase, an unbroken run of program commands and a checksum after the last of
// them; an erase starts from nothing. Each case is a conversation with a board that runs its
// whole firmware, kept in its loop by a stay request, so a boot either hands off or the loop
// comes back.
#include <gtest/gtest.h>

#include <sstream>

#include "harness/board.h"

using namespace h7test;

namespace {

constexpr uint32_t app = 0x20000; // the application area's offset in the flash cells

class Upload : public ::testing::Test {
  protected:
    Board b{staying()};
    Port port = Port::uart7;
    bytes img = startable_image(1000, 20); // four chunks, the last one short
    size_t sent = 0;                       // image bytes programmed so far
    size_t chunk_len = 252;

    void SetUp() override {
        b.power_on();
        b.run_for(ms(1100)); // past the USB detach pause: the ports are up
        b.uart(port).timed = false;
    }
    std::string cmd(const bytes &c, size_t n, Time within = ms(300)) { return hex(b.ask(port, c, n, within)); }
    void gate() {
        ASSERT_EQ(cmd({0x21, 0x20}, 2), "12 10");
        for (uint8_t item : {1, 2, 4}) ASSERT_EQ(cmd({0x22, item, 0x20}, 6).substr(12), "12 10");
    }
    void erase() {
        ASSERT_EQ(cmd({0x23, 0x20}, 2, sec(40)), "12 10");
        sent = 0;
    }
    void chunk() {
        ASSERT_EQ(cmd(program_command(img, sent, chunk_len), 2), "12 10") << sent;
        sent = std::min(img.size(), sent + chunk_len);
    }
    void rest() {
        while (sent < img.size() && !HasFatalFailure()) chunk();
    }
    std::string checksum() { return cmd({0x29, 0x20}, 6, sec(5)); }
    std::string crc_of(const bytes &area) { return hex(le32(area_crc(area))) + " 12 10"; }
    // OP_BOOT is answered in every case; true if the board then handed off.
    bool boot() {
        EXPECT_EQ(cmd({0x30, 0x20}, 2), "12 10");
        b.run_for(ms(200));
        return b.runner.state() == sim::HostFirmwareThread::State::handed_off;
    }
    void write_whole() {
        gate();
        erase();
        rest();
        ASSERT_EQ(checksum(), crc_of(img));
        EXPECT_TRUE(boot());
        auto &c = b.chip.flash.cells();
        EXPECT_TRUE(std::equal(img.begin(), img.end(), c.begin() + app));
    }
    bool first_word_erased() {
        auto &c = b.chip.flash.cells();
        return std::all_of(c.begin() + app, c.begin() + app + 32, [](uint8_t v) { return v == 0xFF; });
    }
};

} // namespace

// Which sequences commit the held-back block. Every command is answered as usual; only the
// boot at the end differs.
enum Step { erase_, chunk_, rest_, word_, checksum_, read_, info_, sync_, refused_, nop_, boot_fails_ };
struct Rule {
    const char *name;
    std::vector<Step> steps; // after the gate, before the boot
    bool hands_off;
};
void PrintTo(const Rule &r, std::ostream *os) { *os << r.name; }

class UploadRule : public Upload, public ::testing::WithParamInterface<Rule> {};

TEST_P(UploadRule, BootCommitsOnlyOneUnbrokenCheckedUpload) {
    // Chunks of seven flash words: a checksum between two of them flushes nothing partial,
    // so only the rule decides.
    chunk_len = 224;
    gate();
    for (Step s : GetParam().steps) {
        switch (s) {
        case erase_: erase(); break;
        case chunk_: chunk(); break;
        case rest_: rest(); break;
        case word_:
            ASSERT_EQ(cmd(program_command(img, sent, 4), 2), "12 10");
            sent += 4;
            break;
        case checksum_: EXPECT_EQ(checksum().substr(12), "12 10"); break;
        case read_: EXPECT_EQ(cmd({0x28, 0x04, 0x20}, 6).substr(12), "12 10"); break;
        case info_: EXPECT_EQ(cmd({0x22, 0x01, 0x20}, 6), "05 00 00 00 12 10"); break;
        case sync_: EXPECT_EQ(cmd({0x21, 0x20}, 2), "12 10"); break;
        case refused_: EXPECT_EQ(cmd({0x34}, 2), "12 13"); break;
        case nop_: EXPECT_EQ(cmd({0x31}, 2), "12 10"); break;
        case boot_fails_: EXPECT_EQ(cmd({0x30, 0x20}, 2), "12 11"); break;
        }
    }
    EXPECT_EQ(boot(), GetParam().hands_off);
    EXPECT_EQ(first_word_erased(), !GetParam().hands_off);
}

INSTANTIATE_TEST_SUITE_P(
    , UploadRule,
    ::testing::Values(
        Rule{"typical", {erase_, rest_, checksum_}, true},
        Rule{"reads_between", {erase_, chunk_, read_, chunk_, info_, read_, rest_, checksum_, read_}, true},
        Rule{"sync_before_the_first_chunk", {erase_, sync_, rest_, checksum_}, true},
        Rule{"refusal_before_the_first_chunk", {erase_, refused_, rest_, checksum_}, true},
        Rule{"second_erase", {erase_, chunk_, chunk_, erase_, rest_, checksum_}, true},
        Rule{"nop_after_the_checksum", {erase_, rest_, checksum_, nop_}, true},
        Rule{"no_checksum", {erase_, rest_}, false},
        Rule{"checksum_before_the_last_chunk", {erase_, chunk_, checksum_, rest_}, false},
        Rule{"sync_between_chunks", {erase_, chunk_, sync_, rest_, checksum_}, false},
        Rule{"sync_after_the_checksum", {erase_, rest_, checksum_, sync_}, false},
        Rule{"refusal_between_chunks", {erase_, chunk_, refused_, rest_, checksum_}, false},
        Rule{"refusal_after_the_checksum", {erase_, rest_, checksum_, refused_}, false},
        Rule{"chunks_then_erase", {erase_, rest_, checksum_, erase_}, false},
        // A word at offset 4 after a flush starts the write buffer off a flash word, so the
        // boot's flush fails; the upload stays broken through a later checksum.
        Rule{"boot_flush_failed", {erase_, word_, checksum_, word_, boot_fails_, checksum_}, false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Upload, BootWithNothingProgrammedJustLeavesTheLoop) {
    // An installed image: the boot starts it, whatever came before in this call.
    auto &c = b.chip.flash.cells();
    std::copy(img.begin(), img.end(), c.begin() + app);
    gate();
    EXPECT_EQ(cmd({0x34}, 2), "12 13");
    EXPECT_TRUE(boot());
}

// A host stopped at a chunk boundary (Ctrl-C between two chunks), then a new host session
// that boots: no hand-off into the half image, whose checksum no longer counts the dropped
// block; the next whole upload succeeds.
TEST_F(Upload, BootAfterAHostStoppedBetweenChunksRefusesTheHalfImage) {
    gate();
    erase();
    chunk();
    chunk();
    gate();
    bytes half(img.begin(), img.begin() + long(sent));
    std::fill(half.begin(), half.begin() + 32, 0xFF);
    EXPECT_EQ(checksum(), crc_of(half));
    EXPECT_FALSE(boot());
    EXPECT_TRUE(first_word_erased());
    write_whole();
}

// A host stopped inside a chunk: the board gives up on the missing bytes after a second.
TEST_F(Upload, BootAfterAHostStoppedInsideAChunkRefusesTheHalfImage) {
    gate();
    erase();
    chunk();
    bytes part = program_command(img, sent);
    part.resize(2 + 100);
    EXPECT_EQ(cmd(part, 2, ms(1100)), "12 13");
    gate();
    EXPECT_FALSE(boot());
    write_whole();
}

// The interrupted upload's vector table does not survive an erase: erase then boot does not
// hand off into an erased area.
TEST_F(Upload, EraseThenBootAfterAnInterruptedUploadRefusesTheErasedArea) {
    gate();
    erase();
    chunk();
    gate();
    erase();
    EXPECT_FALSE(boot());
    EXPECT_EQ(b.chip.flash.cells()[app + 100], 0xFF);
    write_whole();
}

// An erase empties the write buffer without writing it: the interrupted upload's partly
// filled flash word (three chunks leave five words buffered at 736) does not reach the
// freshly erased area, and the new upload programs that word without a failure.
TEST_F(Upload, AnEraseDropsTheInterruptedUploadsBufferedWords) {
    gate();
    erase();
    chunk();
    chunk();
    chunk();
    gate();
    erase();
    EXPECT_EQ(checksum(), crc_of({}));
    write_whole();
}

// A chunk whose length byte is garbled (250 for 252) is refused at once and its data are
// read as commands; a 0x30 0x20 among them is a boot, which must not commit the half image.
TEST_F(Upload, AGarbledLengthWhoseDataHoldABootRefusesTheHalfImage) {
    gate();
    erase();
    chunk();
    chunk();
    bytes garbled = {0x27, 250};
    for (size_t i = 0; i < 252; ++i) garbled.push_back(uint8_t(0x41 + i % 0xBE)); // unassigned
    garbled[2 + 100] = 0x30;
    garbled[2 + 101] = 0x20;
    garbled.push_back(0x20);
    b.send(port, garbled);
    EXPECT_EQ(hex(b.expect(port, 4, ms(300))), "12 13 12 10");
    b.run_for(ms(200));
    EXPECT_NE(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    EXPECT_TRUE(first_word_erased());
    write_whole();
}

// A chunk's data read as commands after a fault on the line, ending in what is also ordinary
// Thumb code: a short chunk ends at a 0x20, then 0x29 0x20 and 0x30 0x20 follow. That checksum
// was on its way before the short chunk's reply went out, so it checks nothing and the boot
// commits nothing. On a timed line the reply to the four-byte chunk goes out while the checksum
// is still on the wire.
struct Garble {
    const char *name;
    bool lost_length; // else the length 252 (0xFC) reads 248 (0xF8)
    bool timed;
};
void PrintTo(const Garble &g, std::ostream *os) { *os << g.name; }

class GarbledChunk : public Upload, public ::testing::WithParamInterface<Garble> {};

TEST_P(GarbledChunk, ItsChecksumChecksNothingAndItsBootCommitsNothing) {
    const Garble &g = GetParam();
    b.uart(port).timed = g.timed;
    constexpr size_t at = 504; // the third chunk: four bytes there complete no flash word
    for (size_t i = 0; i < 252; ++i) img[at + i] = uint8_t(0x41 + i % 0xBE); // unassigned
    const bytes route = {0x20, 0x29, 0x20, 0x30};
    if (g.lost_length) {
        img[at] = 0x04; // the length the board takes; then 4 data bytes, then the 0x20
        std::copy(route.begin(), route.end(), img.begin() + at + 5);
        img[at + 9] = 0x20;
    } else {
        std::copy(route.begin(), route.end(), img.begin() + at + 248);
    }
    gate();
    erase();
    chunk();
    chunk();
    bytes faulty = program_command(img, at);
    if (g.lost_length) faulty.erase(faulty.begin() + 1);
    else faulty[1] ^= 0x04;
    b.send(port, faulty);
    bytes got = b.expect(port, 10, ms(500));
    ASSERT_EQ(got.size(), 10u) << hex(got);
    EXPECT_EQ(hex(bytes(got.begin(), got.begin() + 2)), "12 10");     // the short chunk
    EXPECT_EQ(hex(bytes(got.begin() + 6, got.end())), "12 10 12 10"); // checksum, boot
    b.run_for(ms(200));
    EXPECT_NE(b.runner.state(), sim::HostFirmwareThread::State::handed_off);
    EXPECT_TRUE(first_word_erased());
    b.uart(port).timed = false;
    write_whole();
}

INSTANTIATE_TEST_SUITE_P(, GarbledChunk,
                         ::testing::Values(Garble{"short_length", false, false},
                                           Garble{"short_length_timed", false, true},
                                           Garble{"lost_length", true, false}, Garble{"lost_length_timed", true, true}),
                         [](const auto &i) { return std::string(i.param.name); });

// Hosts with 1, 2 or 8 chunks in flight: a checksum sent once the last chunk's reply came
// checks the upload; one sent behind the last chunk is answered and checks nothing.
struct Window {
    Port port;
    size_t chunks;
    bool waits;
};
void PrintTo(const Window &w, std::ostream *os) {
    *os << port_name(w.port) << "_" << w.chunks << (w.waits ? "_waits" : "_does_not_wait");
}

class ChunksInFlight : public Upload, public ::testing::WithParamInterface<Window> {};

TEST_P(ChunksInFlight, OnlyAChecksumAfterTheLastReplyChecksTheUpload) {
    const Window &w = GetParam();
    port = w.port;
    b.uart(port).timed = true;
    b.run_until(sec(3), [&] { return b.usb.configured(); });
    img = startable_image(8 * 252 + 100, 7);
    gate();
    erase();
    bytes replies;
    auto expect = [&](size_t n) {
        bytes r = b.expect(port, n, ms(500));
        replies.insert(replies.end(), r.begin(), r.end());
    };
    size_t inflight = 0;
    for (size_t at = 0; at < img.size(); at += 252) {
        if (inflight == w.chunks) {
            expect(2);
            --inflight;
        }
        b.send(port, program_command(img, at));
        ++inflight;
    }
    if (w.waits) expect(2 * inflight);
    b.send(port, {0x29, 0x20});
    expect(w.waits ? 6 : 2 * inflight + 6);
    bytes owed;
    for (size_t at = 0; at < img.size(); at += 252) owed.insert(owed.end(), {0x12, 0x10});
    for (uint8_t v : le32(area_crc(img))) owed.push_back(v);
    owed.insert(owed.end(), {0x12, 0x10});
    EXPECT_EQ(hex(replies), hex(owed));
    EXPECT_EQ(boot(), w.waits);
    EXPECT_EQ(first_word_erased(), !w.waits);
}

INSTANTIATE_TEST_SUITE_P(, ChunksInFlight,
                         ::testing::Values(Window{Port::uart7, 1, true}, Window{Port::uart7, 2, true},
                                           Window{Port::uart7, 2, false}, Window{Port::usb, 1, true},
                                           Window{Port::usb, 8, true}, Window{Port::usb, 8, false},
                                           Window{Port::usb, 2, true}),
                         [](const auto &i) {
                             std::ostringstream os;
                             PrintTo(i.param, &os);
                             return os.str();
                         });
