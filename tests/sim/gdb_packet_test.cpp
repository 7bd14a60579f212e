// SPDX-License-Identifier: Apache-2.0
// The GDB remote protocol's framing against what a client may send: good and bad checksums,
// packets longer than advertised, escapes, interrupts, retransmissions, no-ack mode, and a
// connection dropped in the middle of a packet.
#include <gtest/gtest.h>

#include <string>

#include "common/bytes.h"
#include "sim/surroundings/gdb_packet.h"

using h7test::gdb_packet;
using sim::gdb::Framing;

namespace {

// Framing keeps its state between calls, so successive calls on one f continue a single stream.
// The size goes with the bytes, so control bytes count as data.
std::vector<Framing::Input> feed(Framing &f, const std::string &bytes) {
    return f.feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

} // namespace

TEST(GdbFraming, AcknowledgesGoodPacketsAndAsksAgainForBadOnes) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string ack;
        // True when the bytes must yield one input. The checksum is the sum of the data bytes
        // modulo 256: for "m0,4", 6D + 30 + 2C + 34 = FD.
        bool packet;
    } cases[] = {
        {"good", gdb_packet("qSupported"), "+", true},
        {"wrong checksum", "$qSupported#00", "-", false},
        {"checksum not hex", "$g#zz", "-", false},
        {"upper-case checksum digits", "$m0,4#FD", "+", true},
        {"junk before the packet", "xyz+" + gdb_packet("g"), "+", true},
    };
    for (const auto &c : cases) {
        Framing f;
        auto in = feed(f, c.bytes);
        EXPECT_EQ(f.take_output(), c.ack) << c.name;
        EXPECT_EQ(in.size(), c.packet ? 1u : 0u) << c.name;
    }
}

TEST(GdbFraming, APacketLongerThanAdvertisedIsReadToItsEndAndReportedOnce) {
    Framing f;
    std::string big(Framing::max_data + 100, 'a');
    auto in = feed(f, gdb_packet("X0," + big) + gdb_packet("g"));
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].kind, Framing::Input::too_long);
    EXPECT_EQ(in[1].kind, Framing::Input::packet);
    EXPECT_EQ(in[1].data, "g") << "the stream is in step again after it";
}

TEST(GdbFraming, PacketsSplitAnywhereAndEscapesUndone) {
    Framing f;
    // A } marks an escape whose next byte is XORed with 0x20: 03 becomes # and 04 becomes $. The
    // bare * stays data and is not taken as a run length.
    std::string raw = gdb_packet("X20000000,3:}\x03}\x04*");
    std::vector<Framing::Input> in;
    // One byte per call puts a split at every position, between } and its byte and inside the
    // checksum too.
    for (char c : raw)
        for (auto &i : feed(f, std::string(1, c))) in.push_back(i);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].data, "X20000000,3:#$*");
}

TEST(GdbFraming, TheInterruptByteBetweenPacketsIsAnInterruptInsideOneData) {
    Framing f;
    auto in = feed(f, "\x03" + gdb_packet("X0,1:\x03"));
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].kind, Framing::Input::interrupt);
    EXPECT_EQ(in[1].data, "X0,1:\x03");
}

TEST(GdbFraming, RepliesAreEscapedAndSentAgainOnRequest) {
    Framing f;
    f.reply("l<a>*#$}");
    std::string once = f.take_output();
    // reply() escapes *, #, $ and }, for example 2A ^ 20 = 0A, and the checksum covers the escaped
    // bytes.
    EXPECT_EQ(once, gdb_packet("l<a>}\x0a}\x03}\x04}]"));
    feed(f, "-");
    EXPECT_EQ(f.take_output(), once);
}

TEST(GdbFraming, NoAckModeNeitherAcknowledgesNorRetransmits) {
    Framing f;
    f.no_ack();
    EXPECT_EQ(feed(f, gdb_packet("g")).size(), 1u);
    EXPECT_EQ(feed(f, "$g#00").size(), 0u) << "a bad packet is dropped";
    f.reply("OK");
    // Empties the output, so that a retransmission would be all there is to see below.
    f.take_output();
    feed(f, "-");
    EXPECT_EQ(f.take_output(), "");
}

TEST(GdbFraming, ANewConnectionForgetsAPacketCutShort) {
    Framing f;
    feed(f, "$m0800");
    f.reset();
    // Without the reset these bytes would finish the old packet with "$g" as its checksum digits.
    // After it, everything before the $ is junk that earns no acknowledgement.
    auto in = feed(f, "0000,4#" + gdb_packet("g"));
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].data, "g");
    EXPECT_EQ(f.take_output(), "+");
}
