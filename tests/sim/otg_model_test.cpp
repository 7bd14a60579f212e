// SPDX-License-Identifier: Apache-2.0
// The OTG core model against the reference manual's rules, with the test as the firmware
// (register accesses on the bus) and as the host (tokens on the device end of the cable).
#include <gtest/gtest.h>

#include <functional>

#include "common/bytes.h"
#include "hw/core_regs.h"
#include "hw/stm32h743.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/host_firmware.h"

using namespace h7test;
using Reply = sim::UsbDevice::Reply;

namespace {

// Endpoint type 2 is bulk. The value serves DOEPCTL as well, where the type field sits at the same
// position.
constexpr uint32_t BULK = 2u << OTG_DIEPCTL_EPTYP_SHIFT;
// Values of the PKTSTS field in a popped receive status entry, in device mode.
constexpr uint32_t PKTSTS_OUT_DATA = 2, PKTSTS_OUT_DONE = 3, PKTSTS_SETUP_DONE = 4, PKTSTS_SETUP_DATA = 6;
// GET_DESCRIPTOR for the device descriptor: wValue 0x0100 and wLength 18, both low byte first.
const std::array<uint8_t, 8> get_device = {0x80, 6, 0, 1, 0, 0, 18, 0};
// SET_ADDRESS with wValue 5 and no data stage, so an empty IN packet is its status stage.
const std::array<uint8_t, 8> set_address_5 = {0x00, 5, 5, 0, 0, 0, 0, 0};

uint32_t pktcnt(uint32_t n) { return n << OTG_DIEPTSIZ_PKTCNT_SHIFT; }
// Bytes 1, 2, 3 and so on, so that a lost, repeated or swapped byte shows. The first four make the
// FIFO word 0x04030201, which one of the fault messages expects.
bytes count(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i + 1);
    return b;
}

// The core as a driver leaves it for a configured device: on the bus at address 0, the
// receive FIFO in words 0..63, endpoint 0's transmit FIFO in 64..79, endpoint 1's in
// 80..111, bulk endpoint 1 both ways with 64-byte packets.
struct Core {
    sim::Chip chip;
    sim::Otg &otg = chip.otg_fs;
    // The OTG line pending in the NVIC; lower() clears it (NVIC_ICPR).
    bool raised() const { return chip.nvic.is_pending(sim::irqn::otg_fs); }
    void lower() {
        constexpr unsigned line = sim::irqn::otg_fs;
        chip.bus.write(NVIC_ICPR0 + 4 * (line / 32), 1u << (line % 32), 4);
    }

    explicit Core(bool set_up = true) {
        // The clock comes first, since register writes are lost while it is off. With set_up false
        // nothing else is touched, and the test brings the core onto the bus itself.
        chip.rcc.value(sim::Rcc::AHB1ENR) |= RCC_AHB1ENR_USB2OTGHSEN;
        if (!set_up) return;
        // Overrides the B-session as valid, so that the setup does not depend on VBUS sensing.
        w(OTG_GOTGCTL, OTG_GOTGCTL_BVALOEN | OTG_GOTGCTL_BVALOVAL);
        w(OTG_GCCFG, OTG_GCCFG_PWRDWN);
        w(OTG_GRXFSIZ, 64);
        // The upper half is the depth and the lower half the start, both in words: 16 words from
        // 64 end at 79, just before endpoint 1's FIFO at 80.
        w(OTG_DIEPTXF0, 16u << 16 | 64);
        w(OTG_DIEPTXF(1), 32u << 16 | 80);
        // The low bits hold the packet size of 64, TXFNUM ties the endpoint to FIFO 1, and SD0PID
        // makes DATA0 the first packet in each direction.
        w(OTG_DIEPCTL(1), OTG_DIEPCTL_USBAEP | BULK | 1u << OTG_DIEPCTL_TXFNUM_SHIFT | OTG_DIEPCTL_SD0PID_SEVNFRM | 64);
        w(OTG_DOEPCTL(1), OTG_DOEPCTL_USBAEP | BULK | OTG_DOEPCTL_SD0PID_SEVNFRM | 64);
    }

    // A real bus access with its side effects: reading GRXSTSP pops an entry and reading a FIFO
    // takes a word.
    uint32_t r(uint32_t off) { return chip.bus.read(sim::Otg::fs_base + off, 4); }
    void w(uint32_t off, uint32_t v) { chip.bus.write(sim::Otg::fs_base + off, v, 4); }
    // Writes back whatever it reads, so it does not suit registers where writing 1 clears a flag;
    // GINTSTS is written with w() instead.
    void set(uint32_t off, uint32_t bits) { w(off, r(off) | bits); }
    // True only if all the given bits are set. A false result for several bits does not say that
    // each of them is clear.
    bool has(uint32_t off, uint32_t bits) { return (r(off) & bits) == bits; }

    // The size is the packet count times 64 because the core refuses any other OUT size. It is
    // written before the enable, which is checked against it.
    void arm_out(unsigned ep, uint32_t packets) {
        w(OTG_DOEPTSIZ(ep), pktcnt(packets) | packets * 64);
        set(OTG_DOEPCTL(ep), OTG_DOEPCTL_EPENA | OTG_DOEPCTL_CNAK);
    }
    // The packet count must fit the size: 100 bytes need 2 packets of up to 64, and 0 bytes still
    // need 1. Data goes into the FIFO only after this call, as the FIFO accepts none for an
    // endpoint that is not enabled.
    void arm_in(unsigned ep, uint32_t size, uint32_t packets) {
        w(OTG_DIEPTSIZ(ep), pktcnt(packets) | size);
        set(OTG_DIEPCTL(ep), OTG_DIEPCTL_EPENA | OTG_DIEPCTL_CNAK);
    }
    // Packs bytes low byte first and pads the last word with zeros, so 5 bytes take 2 words. Data
    // written in several calls must be cut at multiples of 4, or padding lands in the middle of
    // the packet.
    void write_fifo(unsigned fifo, const bytes &data) {
        for (size_t i = 0; i < data.size(); i += 4) {
            uint32_t word = 0;
            for (size_t k = 0; k < 4 && i + k < data.size(); ++k) word |= uint32_t(data[i + k]) << (8 * k);
            w(OTG_FIFO(fifo), word);
        }
    }
    uint32_t free_words(unsigned ep) { return r(OTG_DTXFSTS(ep)) & OTG_DTXFSTS_INEPTFSAV_MASK; }

    // Sends to address 0 without naming a data PID; out_pid() names it, which lets a rule provoke
    // a toggle mismatch.
    Reply out(unsigned ep, const bytes &data) { return otg.out(0, uint8_t(ep), data.data(), data.size()); }
    Reply out_pid(unsigned ep, const bytes &data, bool data1) {
        return otg.out(0, uint8_t(ep), data.data(), data.size(), data1);
    }
    Reply in(unsigned ep, bytes &got) { return otg.in(0, uint8_t(ep), got); }

    // One receive status entry with its fields shifted down to bit 0, and the packet bytes that
    // belong to it. A dpid of 0 is DATA0 and 2 is DATA1.
    struct Entry {
        uint32_t ep, bcnt, dpid, pktsts;
        bytes data;
    };
    Entry pop() {
        // This read removes the entry, so all the fields are taken from the one value.
        uint32_t s = r(OTG_GRXSTSP);
        Entry e{s & OTG_GRXSTSP_EPNUM_MASK,
                (s & OTG_GRXSTSP_BCNT_MASK) >> OTG_GRXSTSP_BCNT_SHIFT,
                (s & OTG_GRXSTSP_DPID_MASK) >> OTG_GRXSTSP_DPID_SHIFT,
                (s & OTG_GRXSTSP_PKTSTS_MASK) >> OTG_GRXSTSP_PKTSTS_SHIFT,
                {}};
        // The packet's data must be drained before the next pop, or the model faults. A count of 5
        // reads 2 words and drops the 3 padding bytes; a completion entry with count 0 reads none.
        for (uint32_t i = 0; i < e.bcnt; i += 4) {
            uint32_t word = r(OTG_FIFO(0));
            for (uint32_t k = 0; k < 4 && i + k < e.bcnt; ++k) e.data.push_back(uint8_t(word >> (8 * k)));
        }
        return e;
    }
    bool rx_pending() { return has(OTG_GINTSTS, OTG_GINTSTS_RXFLVL); }
    // A SETUP and the token that ends its stage, popped as the interrupt would.
    void control_setup(const std::array<uint8_t, 8> &packet) {
        // A failed ASSERT leaves only this helper, and the calling rule goes on.
        ASSERT_EQ(otg.setup(0, packet), Reply::ack);
        EXPECT_EQ(pop().pktsts, PKTSTS_SETUP_DATA);
        bytes none;
        // The IN token is what queues the entry ending the setup stage. It gets a NAK because
        // nothing is armed on endpoint 0.
        EXPECT_EQ(in(0, none), Reply::nak);
        EXPECT_EQ(pop().pktsts, PKTSTS_SETUP_DONE);
    }
};

struct Rule {
    const char *rule;
    // Gets a Core fresh from its constructor, so a rule may leave transfers armed or entries
    // unread.
    std::function<void(Core &)> check;
};

const Rule rules[] = {
    {"OUT data lands in the receive FIFO with its status; XFRC follows the completion entry",
     [](Core &c) {
         c.arm_out(1, 1);
         EXPECT_EQ(c.out(1, count(5)), Reply::ack);
         EXPECT_TRUE(c.rx_pending());
         Core::Entry e = c.pop();
         EXPECT_EQ(e.ep, 1u);
         EXPECT_EQ(e.bcnt, 5u);
         EXPECT_EQ(e.dpid, 0u); // DATA0
         EXPECT_EQ(e.pktsts, PKTSTS_OUT_DATA);
         EXPECT_EQ(e.data, count(5));
         // The packet is already counted, but the transfer is reported complete only once the
         // firmware pops the completion entry below.
         EXPECT_FALSE(c.has(OTG_DOEPINT(1), OTG_DOEPINT_XFRC));
         EXPECT_EQ(c.pop().pktsts, PKTSTS_OUT_DONE);
         EXPECT_TRUE(c.has(OTG_DOEPINT(1), OTG_DOEPINT_XFRC));
         EXPECT_FALSE(c.rx_pending());
     }},
    {"An OUT transfer completes only when its packet count reaches 0",
     [](Core &c) {
         c.arm_out(1, 2);
         EXPECT_EQ(c.out(1, count(64)), Reply::ack);
         EXPECT_EQ(c.pop().pktsts, PKTSTS_OUT_DATA);
         // No completion entry follows the first packet, as one more is still due.
         EXPECT_FALSE(c.rx_pending());
         EXPECT_TRUE(c.has(OTG_DOEPCTL(1), OTG_DOEPCTL_EPENA));
         // One of 2 packets and 64 of 128 bytes are left.
         EXPECT_EQ(c.r(OTG_DOEPTSIZ(1)), pktcnt(1) | 64);
         EXPECT_EQ(c.out(1, count(64)), Reply::ack);
         EXPECT_EQ(c.pop().pktsts, PKTSTS_OUT_DATA);
         EXPECT_EQ(c.pop().pktsts, PKTSTS_OUT_DONE);
         EXPECT_FALSE(c.has(OTG_DOEPCTL(1), OTG_DOEPCTL_EPENA));
     }},
    {"A short packet ends an OUT transfer, and the endpoint NAKs after it",
     [](Core &c) {
         c.arm_out(1, 4);
         EXPECT_EQ(c.out(1, count(10)), Reply::ack);
         EXPECT_EQ(c.pop().bcnt, 10u);
         EXPECT_EQ(c.pop().pktsts, PKTSTS_OUT_DONE);
         // Armed with 4 packets and 256 bytes; one packet of 10 bytes leaves 3 and 246.
         EXPECT_EQ(c.r(OTG_DOEPTSIZ(1)), pktcnt(3) | 246);
         EXPECT_TRUE(c.has(OTG_DOEPCTL(1), OTG_DOEPCTL_NAKSTS));
         EXPECT_EQ(c.out(1, count(10)), Reply::nak);
     }},
    {"IN packets are cut by MPSIZ from XFRSIZ; XFRC when the packet count reaches 0",
     [](Core &c) {
         const bytes data = count(100);
         c.arm_in(1, 100, 2);
         c.write_fifo(1, data);
         // The size field has already dropped from 100 to 0, while the packet count stays at 2
         // until packets are sent.
         EXPECT_EQ(c.r(OTG_DIEPTSIZ(1)), pktcnt(2)) << "XFRSIZ counts what is still to be written";
         bytes got;
         EXPECT_EQ(c.in(1, got), Reply::ack);
         EXPECT_EQ(got, bytes(data.begin(), data.begin() + 64));
         EXPECT_FALSE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_XFRC));
         EXPECT_EQ(c.in(1, got), Reply::ack);
         // The remainder, 100 - 64 = 36 bytes.
         EXPECT_EQ(got.size(), 36u);
         EXPECT_TRUE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_XFRC));
         EXPECT_FALSE(c.has(OTG_DIEPCTL(1), OTG_DIEPCTL_EPENA));
     }},
    {"A zero-length transfer is one empty packet",
     [](Core &c) {
         c.arm_in(1, 0, 1);
         // Starts with one byte, so that the check below proves the buffer was emptied and not
         // just left alone.
         bytes got{1};
         EXPECT_EQ(c.in(1, got), Reply::ack);
         EXPECT_TRUE(got.empty());
         EXPECT_TRUE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_XFRC));
     }},
    {"An IN token without a whole packet in the FIFO is NAKed (ITTXFE)",
     [](Core &c) {
         c.arm_in(1, 64, 1);
         // Half of the 64-byte packet. The token below must not send it short, and the armed
         // transfer survives the NAK.
         c.write_fifo(1, count(32));
         bytes got;
         EXPECT_EQ(c.in(1, got), Reply::nak);
         EXPECT_TRUE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_ITTXFE));
         c.write_fifo(1, count(32));
         EXPECT_EQ(c.in(1, got), Reply::ack);
         EXPECT_EQ(got.size(), 64u);
     }},
    {"An endpoint not enabled, NAKing or under the global OUT NAK answers NAK",
     [](Core &c) {
         bytes got;
         EXPECT_EQ(c.out(1, count(8)), Reply::nak);
         EXPECT_EQ(c.in(1, got), Reply::nak);
         c.arm_out(1, 1);
         c.set(OTG_DOEPCTL(1), OTG_DOEPCTL_SNAK);
         EXPECT_EQ(c.out(1, count(8)), Reply::nak);
         // Lifts the endpoint's own NAK, so that the global one alone accounts for the next
         // refusal.
         c.set(OTG_DOEPCTL(1), OTG_DOEPCTL_CNAK);
         c.set(OTG_DCTL, OTG_DCTL_SGONAK);
         EXPECT_TRUE(c.has(OTG_GINTSTS, OTG_GINTSTS_BOUTNAKEFF));
         EXPECT_EQ(c.out(1, count(8)), Reply::nak);
         c.set(OTG_DCTL, OTG_DCTL_CGONAK);
         // The transfer armed before both NAKs is still there and takes the packet without being
         // armed again.
         EXPECT_EQ(c.out(1, count(8)), Reply::ack);
     }},
    {"STALL is the answer until cleared; on endpoint 0 a SETUP clears it",
     [](Core &c) {
         bytes got;
         c.set(OTG_DIEPCTL(1), OTG_DIEPCTL_STALL);
         c.set(OTG_DOEPCTL(1), OTG_DOEPCTL_STALL);
         EXPECT_EQ(c.in(1, got), Reply::stall);
         EXPECT_EQ(c.out(1, count(8)), Reply::stall);
         c.w(OTG_DIEPCTL(1), c.r(OTG_DIEPCTL(1)) & ~OTG_DIEPCTL_STALL);
         // NAK rather than data, since the endpoint was never armed; the stall alone is gone.
         EXPECT_EQ(c.in(1, got), Reply::nak);
         c.set(OTG_DIEPCTL(0), OTG_DIEPCTL_STALL);
         c.w(OTG_DIEPCTL(0), c.r(OTG_DIEPCTL(0)) & ~OTG_DIEPCTL_STALL);
         EXPECT_EQ(c.in(0, got), Reply::stall) << "the firmware cannot clear it on endpoint 0";
         c.control_setup(get_device);
         EXPECT_FALSE(c.has(OTG_DIEPCTL(0), OTG_DIEPCTL_STALL));
     }},
    {"A toggle mismatch on OUT is acknowledged and its data dropped",
     [](Core &c) {
         c.arm_out(1, 2);
         // The acknowledgement lets the host move on, as it must when it repeats a packet whose
         // handshake was lost. Three packets are acknowledged here with only two armed, so the
         // dropped one does not use up the packet count.
         EXPECT_EQ(c.out_pid(1, count(64), true), Reply::ack); // DATA1 where DATA0 is due
         EXPECT_FALSE(c.rx_pending());
         EXPECT_EQ(c.out_pid(1, count(64), false), Reply::ack);
         EXPECT_EQ(c.pop().dpid, 0u);
         EXPECT_EQ(c.out_pid(1, count(64), true), Reply::ack);
         EXPECT_EQ(c.pop().dpid, 2u); // DATA1
     }},
    {"IN data starts at DATA0 after SD0PID and alternates; DPID shows the next",
     [](Core &c) {
         c.arm_in(1, 128, 2);
         c.write_fifo(1, count(128));
         bytes got;
         c.in(1, got);
         EXPECT_FALSE(c.otg.last_in_data1());
         // The bit names the PID of the next packet: set for DATA1 after the first, clear again
         // for DATA0 after the second.
         EXPECT_TRUE(c.has(OTG_DIEPCTL(1), OTG_DIEPCTL_EONUM_DPID));
         c.in(1, got);
         EXPECT_TRUE(c.otg.last_in_data1());
         EXPECT_FALSE(c.has(OTG_DIEPCTL(1), OTG_DIEPCTL_EONUM_DPID));
     }},
    {"Transmit FIFO space is counted in words, and freed as packets go",
     [](Core &c) {
         EXPECT_EQ(c.free_words(0), 16u);
         EXPECT_EQ(c.free_words(1), 32u);
         const bytes data = count(100);
         c.arm_in(1, 100, 2);
         c.write_fifo(1, bytes(data.begin(), data.begin() + 64));
         // 64 bytes take 16 of the 32 words.
         EXPECT_EQ(c.free_words(1), 16u);
         c.write_fifo(1, bytes(data.begin() + 64, data.end()));
         // The last 36 bytes take 9 more words, leaving 7.
         EXPECT_EQ(c.free_words(1), 7u);
         bytes got;
         c.in(1, got);
         // Sending the first packet returns its 16 words: 7 + 16 = 23. The second returns the
         // other 9.
         EXPECT_EQ(c.free_words(1), 23u);
         c.in(1, got);
         EXPECT_EQ(c.free_words(1), 32u);
     }},
    {"TXFE follows GAHBCFG.TXFELVL, and interrupts only through DIEPEMPMSK",
     [](Core &c) {
         // With TXFELVL set, TXFE means completely empty; with it clear, at least half empty.
         c.w(OTG_GAHBCFG, OTG_GAHBCFG_GINT | OTG_GAHBCFG_TXFELVL);
         c.w(OTG_GINTMSK, OTG_GINTMSK_IEPINT);
         c.w(OTG_DAINTMSK, 1u << 1);
         EXPECT_TRUE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_TXFE));
         // TXFE is set and endpoint 1 is unmasked in DAINTMSK, yet DAINT stays 0 until DIEPEMPMSK
         // lets the flag through.
         EXPECT_EQ(c.r(OTG_DAINT), 0u);
         // Clears the pending line, so that the check below can only see it raised by the
         // DIEPEMPMSK write.
         c.lower();
         c.w(OTG_DIEPEMPMSK, 1u << 1);
         EXPECT_EQ(c.r(OTG_DAINT), 1u << 1);
         EXPECT_TRUE(c.raised());
         c.arm_in(1, 128, 2);
         // One word used and 31 free: not empty, but more than half empty, so the two TXFELVL
         // settings give different answers.
         c.write_fifo(1, count(4));
         EXPECT_FALSE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_TXFE)) << "not empty";
         c.w(OTG_GAHBCFG, OTG_GAHBCFG_GINT);
         EXPECT_TRUE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_TXFE)) << "half empty";
         // 16 more words make 17 used and 15 free, which is less than half.
         c.write_fifo(1, count(64));
         EXPECT_FALSE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_TXFE));
     }},
    {"SETUP data lands without EP0 enabled; the next token ends the setup stage, whose pop "
     "raises STUP",
     [](Core &c) {
         // Sets the setup packet count to 3 without enabling the endpoint. One SETUP brings it
         // down to 2, as checked at the end.
         c.w(OTG_DOEPTSIZ(0), 3u << OTG_DOEPTSIZ_RXDPID_STUPCNT_SHIFT | pktcnt(1) | 64);
         EXPECT_EQ(c.otg.setup(0, get_device), Reply::ack);
         Core::Entry e = c.pop();
         EXPECT_EQ(e.pktsts, PKTSTS_SETUP_DATA);
         EXPECT_EQ(e.bcnt, 8u);
         EXPECT_EQ(e.dpid, 0u);
         EXPECT_EQ(e.data, bytes(get_device.begin(), get_device.end()));
         EXPECT_FALSE(c.rx_pending());
         bytes got;
         EXPECT_EQ(c.in(0, got), Reply::nak);
         // The token has queued the end of the setup stage, but STUP waits until the firmware pops
         // that entry.
         EXPECT_FALSE(c.has(OTG_DOEPINT(0), OTG_DOEPINT_STUP));
         EXPECT_EQ(c.pop().pktsts, PKTSTS_SETUP_DONE);
         EXPECT_TRUE(c.has(OTG_DOEPINT(0), OTG_DOEPINT_STUP));
         EXPECT_EQ(c.r(OTG_DOEPTSIZ(0)) >> OTG_DOEPTSIZ_RXDPID_STUPCNT_SHIFT, 2u);
     }},
    {"Back-to-back SETUP packets each land, with one end of the setup stage after them",
     [](Core &c) {
         EXPECT_EQ(c.otg.setup(0, get_device), Reply::ack);
         EXPECT_EQ(c.otg.setup(0, set_address_5), Reply::ack);
         EXPECT_EQ(c.pop().data, bytes(get_device.begin(), get_device.end()));
         // Popped directly after the first SETUP's data, with no end-of-stage entry between them.
         EXPECT_EQ(c.pop().data, bytes(set_address_5.begin(), set_address_5.end()));
         EXPECT_EQ(c.out(0, {}), Reply::nak) << "endpoint 0 NAKs OUT after a SETUP";
         EXPECT_EQ(c.pop().pktsts, PKTSTS_SETUP_DONE);
         EXPECT_FALSE(c.rx_pending());
     }},
    {"The core answers only DCFG.DAD; written in a control transfer, after its status stage",
     [](Core &c) {
         EXPECT_EQ(c.otg.setup(5, get_device), Reply::none);
         c.control_setup(set_address_5);
         // The status stage below still goes to address 0, so the new address must not take effect
         // with this write.
         c.w(OTG_DCFG, c.r(OTG_DCFG) | 5u << OTG_DCFG_DAD_SHIFT);
         EXPECT_EQ(c.otg.setup(5, get_device), Reply::none) << "status stage still to come";
         // The empty IN packet of the status stage. Once it is acknowledged, address 0 goes silent
         // and address 5 answers.
         c.arm_in(0, 0, 1);
         bytes got;
         EXPECT_EQ(c.in(0, got), Reply::ack);
         EXPECT_EQ(c.otg.setup(0, get_device), Reply::none);
         EXPECT_EQ(c.otg.setup(5, get_device), Reply::ack);
     }},
    {"A bus reset deactivates endpoints 1 to 8; enumeration is done at the first SOF",
     [](Core &c) {
         c.otg.bus_reset();
         EXPECT_TRUE(c.has(OTG_GINTSTS, OTG_GINTSTS_USBRST));
         EXPECT_FALSE(c.has(OTG_DIEPCTL(1), OTG_DIEPCTL_USBAEP));
         bytes got;
         // No answer at all, unlike the NAK of an active endpoint that has nothing to send.
         EXPECT_EQ(c.in(1, got), Reply::none);
         EXPECT_FALSE(c.has(OTG_GINTSTS, OTG_GINTSTS_ENUMDNE));
         c.otg.sof(0x123);
         EXPECT_TRUE(c.has(OTG_GINTSTS, OTG_GINTSTS_ENUMDNE | OTG_GINTSTS_SOF));
         // Speed code 3 is full speed on the internal transceiver.
         EXPECT_EQ((c.r(OTG_DSTS) & OTG_DSTS_ENUMSPD_MASK) >> OTG_DSTS_ENUMSPD_SHIFT, 3u);
         EXPECT_EQ((c.r(OTG_DSTS) & OTG_DSTS_FNSOF_MASK) >> OTG_DSTS_FNSOF_SHIFT, 0x123u);
     }},
    {"Suspend and wake-up",
     [](Core &c) {
         c.otg.bus_suspend();
         EXPECT_TRUE(c.has(OTG_GINTSTS, OTG_GINTSTS_ESUSP | OTG_GINTSTS_USBSUSP));
         EXPECT_TRUE(c.has(OTG_DSTS, OTG_DSTS_SUSPSTS));
         c.otg.bus_resume();
         EXPECT_TRUE(c.has(OTG_GINTSTS, OTG_GINTSTS_WKUPINT));
         // SUSPSTS follows the state of the bus and drops on resume without a write by the
         // firmware.
         EXPECT_FALSE(c.has(OTG_DSTS, OTG_DSTS_SUSPSTS));
     }},
    {"The line is raised only with GAHBCFG.GINT and the cause unmasked; a write of 1 clears",
     [](Core &c) {
         c.w(OTG_GAHBCFG, OTG_GAHBCFG_GINT);
         // The SOF flag is latched here and stays set through the next steps. Each of them leaves
         // one of the two gates closed, until opening both raises the line with no new SOF.
         c.otg.sof(1);
         EXPECT_FALSE(c.raised());
         c.w(OTG_GAHBCFG, 0);
         c.w(OTG_GINTMSK, OTG_GINTMSK_SOFM);
         EXPECT_FALSE(c.raised());
         c.w(OTG_GAHBCFG, OTG_GAHBCFG_GINT);
         EXPECT_TRUE(c.raised());
         c.w(OTG_GINTSTS, OTG_GINTSTS_SOF);
         EXPECT_FALSE(c.has(OTG_GINTSTS, OTG_GINTSTS_SOF));
     }},
    {"A core soft reset takes a moment and clears interrupts, FIFOs and endpoints",
     [](Core &c) {
         c.arm_out(1, 1);
         // The unread packet, the armed endpoint and the SOF flag give the reset something to
         // clear.
         c.out(1, count(8));
         c.otg.sof(1);
         c.w(OTG_GRSTCTL, OTG_GRSTCTL_CSRST);
         sim::Time before = c.chip.clock.now();
         // The read takes no time and shows the reset under way, to be polled; the poll
         // (through the host master) lasts until it is done.
         EXPECT_EQ(c.r(OTG_GRSTCTL), OTG_GRSTCTL_CSRST | OTG_GRSTCTL_AHBIDL);
         // Marks the read as one that the firmware would repeat while waiting, although the direct
         // bus access itself costs no time.
         EXPECT_TRUE(c.chip.bus.last_read_waits());
         EXPECT_EQ(c.chip.clock.now(), before);
         while (sim::host_firmware::read(sim::Otg::fs_base + OTG_GRSTCTL, 4) & OTG_GRSTCTL_CSRST) {
         }
         EXPECT_EQ(c.r(OTG_GRSTCTL), OTG_GRSTCTL_AHBIDL);
         EXPECT_GT(c.chip.clock.now(), before) << "polled until done";
         EXPECT_FALSE(c.has(OTG_GINTSTS, OTG_GINTSTS_SOF));
         EXPECT_FALSE(c.rx_pending());
         // Even the active bit from the constructor is gone, so a driver must configure its
         // endpoints again after a soft reset.
         EXPECT_EQ(c.r(OTG_DOEPCTL(1)), 0u);
     }},
    {"A flush empties a transmit FIFO; an IN endpoint is disabled after its NAK took effect",
     [](Core &c) {
         c.arm_in(1, 64, 1);
         c.write_fifo(1, count(64));
         c.set(OTG_DIEPCTL(1), OTG_DIEPCTL_SNAK);
         // The disable must wait for this flag; EPDIS set before the NAK took effect is a fault.
         EXPECT_TRUE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_INEPNE));
         c.set(OTG_DIEPCTL(1), OTG_DIEPCTL_EPDIS);
         EXPECT_TRUE(c.has(OTG_DIEPINT(1), OTG_DIEPINT_EPDISD));
         EXPECT_FALSE(c.has(OTG_DIEPCTL(1), OTG_DIEPCTL_EPENA));
         // Allowed now that the endpoint is disabled; flushing while it could still send is a
         // fault. Disabling it did not call for a FIFO read or write, so the flush is what must
         // leave all 32 words free.
         c.w(OTG_GRSTCTL, OTG_GRSTCTL_TXFFLSH | 1u << OTG_GRSTCTL_TXFNUM_SHIFT);
         EXPECT_EQ(c.free_words(1), 32u);
     }},
    {"An OUT endpoint is disabled under the global OUT NAK",
     [](Core &c) {
         c.arm_out(1, 1);
         c.set(OTG_DCTL, OTG_DCTL_SGONAK);
         c.set(OTG_DOEPCTL(1), OTG_DOEPCTL_EPDIS | OTG_DOEPCTL_SNAK);
         EXPECT_TRUE(c.has(OTG_DOEPINT(1), OTG_DOEPINT_EPDISD));
         EXPECT_FALSE(c.has(OTG_DOEPCTL(1), OTG_DOEPCTL_EPENA));
     }},
    {"Inert while the clock is off: reads 0, writes lost, no answer",
     [](Core &c) {
         c.arm_out(1, 1);
         // Changes the clock enable directly, without resetting the core, so the transfer armed
         // above is kept for when the clock returns.
         c.chip.rcc.value(sim::Rcc::AHB1ENR) = 0;
         EXPECT_EQ(c.r(OTG_DOEPCTL(1)), 0u);
         c.w(OTG_DCTL, OTG_DCTL_SDIS);
         EXPECT_EQ(c.out(1, count(8)), Reply::none);
         c.chip.rcc.value(sim::Rcc::AHB1ENR) = RCC_AHB1ENR_USB2OTGHSEN;
         EXPECT_FALSE(c.has(OTG_DCTL, OTG_DCTL_SDIS));
         EXPECT_EQ(c.out(1, count(8)), Reply::ack);
     }},
};

} // namespace

TEST(OtgModel, FollowsTheManualsRules) {
    for (const Rule &r : rules) {
        SCOPED_TRACE(r.rule);
        // A new chip for each rule, so neither the order of the rules nor what one leaves behind
        // matters.
        Core c;
        r.check(c);
    }
}

TEST(OtgModel, OnTheBusWithTransceiverSessionAndPullUp) {
    // Only the clock is on, so the transceiver, the session and the pull-up are brought in one at
    // a time.
    Core c(false);
    int changes = 0;
    c.otg.link_changed = [&] { ++changes; };
    EXPECT_FALSE(c.otg.pullup());
    // Despite its name, this bit set to 1 powers the transceiver.
    c.w(OTG_GCCFG, OTG_GCCFG_PWRDWN);
    EXPECT_FALSE(c.otg.pullup()) << "no B-session";
    c.w(OTG_GCCFG, OTG_GCCFG_PWRDWN | OTG_GCCFG_VBDEN);
    EXPECT_TRUE(c.otg.pullup()) << "VBUS sensed";
    c.otg.vbus(false);
    EXPECT_FALSE(c.otg.pullup());
    c.w(OTG_GOTGCTL, OTG_GOTGCTL_BVALOEN | OTG_GOTGCTL_BVALOVAL);
    EXPECT_TRUE(c.otg.pullup()) << "the override";
    c.w(OTG_DCTL, OTG_DCTL_SDIS);
    EXPECT_FALSE(c.otg.pullup());
    // On by VBUS sensing, off without VBUS, on by the override, off by SDIS. The first GCCFG write
    // left the pull-up off and is not counted.
    EXPECT_EQ(changes, 4);
    // Lifts the soft disconnect, so that SDIS cannot be what keeps the pull-up off after the
    // reset.
    c.w(OTG_DCTL, 0);
    c.chip.bus.write(sim::Rcc::base + sim::Rcc::AHB1RSTR, RCC_AHB1RSTR_USB2OTGRST, 4);
    EXPECT_FALSE(c.otg.pullup()) << "an RCC reset";
}

namespace {

struct Fault {
    const char *what;
    std::function<void(Core &)> run;
    // A regular expression matched after the common prefix, hence the .* for values left open and
    // the escaped parentheses.
    const char *message;
};

// Endpoint 1's transmit FIFO placed by `dieptxf` (depth << 16 | start word), then a packet
// asked of it.
std::function<void(Core &)> sending_from(uint32_t dieptxf) {
    // Captures by value, as the lambda outlives this call. Of the placements used below, start 32
    // lies within receive words 0..63, 1000 + 32 runs past word 1024, and 8 words hold 32 bytes of
    // a 64-byte packet.
    return [dieptxf](Core &c) {
        c.w(OTG_DIEPTXF(1), dieptxf);
        c.arm_in(1, 64, 1);
    };
}

const Fault faults[] = {
    {"a FIFO written beyond DTXFSTS",
     [](Core &c) {
         c.arm_in(1, 192, 3);
         // 33 words against a depth of 32. The transfer is 192 bytes, or 48 words, so the FIFO's
         // space runs out first.
         c.write_fifo(1, count(33 * 4));
     },
     "FIFO 1 = .*no free word"},
    {"a FIFO written beyond the transfer",
     [](Core &c) {
         c.arm_in(1, 4, 1);
         // The first word completes the 4-byte transfer, and the second has no place in it
         // although the FIFO has room.
         c.write_fifo(1, count(8));
     },
     "FIFO 1 = .*beyond the transfer"},
    {"a FIFO written with no endpoint enabled on it", [](Core &c) { c.write_fifo(1, count(4)); },
     "FIFO 1 = 0x04030201: .*no enabled IN endpoint"},
    {"an endpoint enabled with a packet count of 0", [](Core &c) { c.arm_in(1, 64, 0); },
     "DIEPCTL1 = .*packet count of 0 \\(DIEPTSIZ1 = 0x40\\)"},
    {"a packet count that does not fit the transfer size", [](Core &c) { c.arm_in(1, 100, 1); },
     "DIEPCTL1 = .*: DIEPTSIZ1 = 0x80064: PKTCNT 1 does not fit XFRSIZ 100"},
    {"an OUT transfer size other than its packets'",
     [](Core &c) {
         // Written by hand because arm_out() cannot produce a size other than the packet count
         // times 64.
         c.w(OTG_DOEPTSIZ(1), pktcnt(1) | 10);
         c.set(OTG_DOEPCTL(1), OTG_DOEPCTL_EPENA);
     },
     "DOEPCTL1 = .*packet count times MPSIZ 64"},
    {"GRXSTSP read with the receive FIFO empty", [](Core &c) { c.r(OTG_GRXSTSP); }, "GRXSTSP = .*receive FIFO empty"},
    {"GRXSTSP read before the last packet's data",
     [](Core &c) {
         c.arm_out(1, 1);
         c.out(1, count(8));
         c.r(OTG_GRXSTSP);
         // The 8 bytes, 2 words, of the packet are still in the FIFO; pop() would have read them
         // first.
         c.r(OTG_GRXSTSP);
     },
     "GRXSTSP = .*2 data words of the last packet"},
    {"the receive FIFO read with no data due", [](Core &c) { c.r(OTG_FIFO(0)); }, "FIFO 0 = .*no packet data due"},
    {"a transmit FIFO over the receive FIFO", sending_from(32u << 16 | 32),
     "DIEPTXF1 = 0x00200020: the FIFO overlaps GRXFSIZ"},
    {"a transmit FIFO past the RAM", sending_from(32u << 16 | 1000), "DIEPTXF1 = .*beyond the 1024-word FIFO RAM"},
    {"a transmit FIFO smaller than a packet", sending_from(8u << 16 | 80),
     "DIEPTXF1 = .*smaller than one packet of IN endpoint 1"},
    {"EPDIS before the NAK took effect",
     [](Core &c) {
         // An empty transfer needs no FIFO data, so EPDIS without a preceding SNAK is the only
         // thing wrong.
         c.arm_in(1, 0, 1);
         c.set(OTG_DIEPCTL(1), OTG_DIEPCTL_EPDIS);
     },
     "DIEPCTL1 = .*EPDIS before the NAK"},
    {"an OUT endpoint disabled without the global OUT NAK",
     [](Core &c) {
         c.arm_out(1, 1);
         c.set(OTG_DOEPCTL(1), OTG_DOEPCTL_EPDIS);
     },
     "DOEPCTL1 = .*global OUT NAK"},
    {"endpoint 0 OUT disabled", [](Core &c) { c.set(OTG_DOEPCTL(0), OTG_DOEPCTL_EPDIS); },
     "DOEPCTL0 = .*cannot be set on endpoint 0"},
    {"a transmit FIFO flushed while its endpoint sends",
     [](Core &c) {
         c.arm_in(1, 64, 1);
         // The endpoint is enabled with its NAK clear, so it could be sending from the FIFO being
         // flushed.
         c.w(OTG_GRSTCTL, OTG_GRSTCTL_TXFFLSH | 1u << OTG_GRSTCTL_TXFNUM_SHIFT);
     },
     "GRSTCTL = .*TXFFLSH of FIFO 1 while DIEPCTL1 is enabled without NAK"},
    {"a register written during a core soft reset",
     [](Core &c) {
         c.w(OTG_GRSTCTL, OTG_GRSTCTL_CSRST);
         // Follows the reset directly, without polling CSRST until it clears as a driver has to.
         c.w(OTG_DCTL, 0);
     },
     "DCTL = .*during a core soft reset"},
    {"a 16-bit access", [](Core &c) { c.chip.bus.write(sim::Otg::fs_base + OTG_DCTL, 0, 2); },
     "DCTL = .*32-bit accesses only"},
    {"forced host mode", [](Core &c) { c.w(OTG_GUSBCFG, OTG_GUSBCFG_FHMOD); }, "GUSBCFG = 0x20000000: .*device only"},
};

} // namespace

TEST(OtgModelDeath, WhatTheCoreWouldNotAcceptIsAFaultNamingRegisterAndValue) {
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.what);
        // The statement runs in a child process that the fault ends, so the loop goes on to the
        // next case. Building the Core inside it gives each fault a fresh chip, and a fault that
        // does not occur fails the test.
        EXPECT_DEATH(
            {
                Core c;
                f.run(c);
            },
            std::string("sim: OTG_FS: ") + f.message);
    }
}
