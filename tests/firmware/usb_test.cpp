// SPDX-License-Identifier: Apache-2.0
// The USB stack on the simulated board: the kit's device core and serial-over-USB with the
// board's identity, seen from the virtual host in virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

#include "board/usbcfg.h"
#include "harness/board.h"
#include "hw/mmio.h"
#include "hw/stm32h743.h"
#include "kit/drivers/drivers.h"
#include "kit/drivers/hal.h"

using namespace h7test;
using Control = sim::UsbHost::Transfer;

namespace {

const bytes device_descriptor = {0x12, 0x01, 0x10, 0x01, 0x02, 0x00, 0x00, 0x40, 0x09,
                                 0x12, 0x01, 0x00, 0x00, 0x02, 0x01, 0x02, 0x03, 0x01};
const bytes configuration_descriptor = {
    0x09, 0x02, 0x43, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x32, 0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01,
    0x00, 0x05, 0x24, 0x00, 0x10, 0x01, 0x05, 0x24, 0x01, 0x00, 0x01, 0x04, 0x24, 0x02, 0x02, 0x05, 0x24,
    0x06, 0x00, 0x01, 0x07, 0x05, 0x82, 0x03, 0x08, 0x00, 0xFF, 0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00,
    0x00, 0x00, 0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00};
const bytes tty_9600_8n1 = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
const bytes own_38400_8n1 = {0x00, 0x96, 0x00, 0x00, 0x00, 0x00, 0x08};

bytes utf16_descriptor(const std::string &text) {
    bytes d = {uint8_t(2 * text.size() + 2), 0x03};
    for (char ch : text) d.insert(d.end(), {uint8_t(ch), 0});
    return d;
}

// The firmware side as the port multiplexer brings the USB port up.
void bring_up(const USBConfig *config) {
    kit_up();
    usb_init_all();
    setup_usb_strings();
    sduObjectInit(&SDU1);
    sduStart(&SDU1, &serusbcfg1);
    usbDisconnectBus(serusbcfg1.usbp);
    chThdSleep(1000000);
    usbStart(serusbcfg1.usbp, config);
    usbConnectBus(serusbcfg1.usbp);
}

void idle() {
    for (;;) chThdSleep(1000000);
}

void echo() {
    static uint8_t buf[1024];
    for (;;) {
        size_t n = chnReadTimeout(&SDU1, buf, sizeof buf, TIME_MS2I(1));
        if (n) chnWriteTimeout(&SDU1, buf, n, TIME_MS2I(100));
        else chThdSleep(500);
    }
}

// Brings the port up, runs app on the firmware thread, and lets the host enumerate.
void start(Board &b, std::function<void()> app = idle, const USBConfig *config = &usbcfg) {
    b.start([app, config] {
        bring_up(config);
        app();
    });
    b.run_until(b.now() + sec(3), [&] { return b.usb.enumerated(); });
    ASSERT_TRUE(b.usb.enumerated());
}

sim::UsbHost::TransferRef finish(Board &b, sim::UsbHost::TransferRef c) {
    b.run_until(b.now() + sec(6), [&] { return c->done(); });
    return c;
}

sim::UsbHost::TransferRef get(Board &b, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                              uint16_t length) {
    return finish(b, b.usb.control_in(type, request, value, index, length));
}

sim::UsbHost::TransferRef put(Board &b, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                              const bytes &data = {}) {
    return finish(b, b.usb.control_out(type, request, value, index, data));
}

sim::UsbHost::TransferRef descriptor(Board &b, uint8_t type, uint8_t index, uint16_t lang, uint16_t length = 255) {
    return get(b, 0x80, 6, uint16_t(type << 8 | index), lang, length);
}

} // namespace

TEST(UsbEnumeration, LinuxSequenceYieldsTheBoardsDescriptorsAndStrings) {
    sim::PowerOn p;
    p.uid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98};
    Board b(p);
    start(b);
    EXPECT_TRUE(b.usb.configured());
    EXPECT_EQ(b.usb.address(), 1);

    struct Expected {
        uint8_t type, request;
        uint16_t value, index, length;
        bytes data;
    };
    const Expected sequence[] = {
        {0x80, 6, 0x0100, 0, 64, device_descriptor},
        {0x00, 5, 1, 0, 0, {}},
        {0x80, 6, 0x0100, 0, 18, device_descriptor},
        {0x80, 6, 0x0200, 0, 9, bytes(configuration_descriptor.begin(), configuration_descriptor.begin() + 9)},
        {0x80, 6, 0x0200, 0, 67, configuration_descriptor},
        {0x80, 6, 0x0300, 0, 255, {0x04, 0x03, 0x09, 0x04}},
        {0x80, 6, 0x0302, 0x0409, 255, utf16_descriptor("Quillet4R-bdshot-BL")},
        {0x80, 6, 0x0301, 0x0409, 255, utf16_descriptor("Tarvane")},
        {0x80, 6, 0x0303, 0x0409, 255, utf16_descriptor("0123456789ABCDEFFEDCBA98")},
        {0x00, 9, 1, 0, 0, {}},
        {0x21, 0x20, 0, 0, 7, tty_9600_8n1},
        {0x21, 0x22, 3, 0, 0, {}},
    };
    const auto &log = b.usb.log();
    ASSERT_EQ(log.size(), std::size(sequence));
    for (size_t i = 0; i < log.size(); ++i) {
        const Control &c = *log[i];
        const Expected &e = sequence[i];
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(c.setup.request_type, e.type);
        EXPECT_EQ(c.setup.request, e.request);
        EXPECT_EQ(c.setup.value, e.value);
        EXPECT_EQ(c.setup.index, e.index);
        EXPECT_EQ(c.setup.length, e.length);
        EXPECT_TRUE(c.ok());
        EXPECT_EQ(hex(c.data), hex(e.data));
    }
    // The sizes the identity promises: 16, 40 and 50 bytes, the product headed 0x28 0x03.
    EXPECT_EQ(log[7]->data.size(), 16u);
    EXPECT_EQ(log[6]->data.size(), 40u);
    EXPECT_EQ(log[6]->data[0], 0x28);
    EXPECT_EQ(log[8]->data.size(), 50u);
}

TEST(UsbDescriptors, LookupsAnswerOrStallAsTheIdentitySays) {
    Board b;
    start(b);
    const bytes product = utf16_descriptor("Quillet4R-bdshot-BL");
    struct Case {
        const char *what;
        uint8_t type, index;
        uint16_t lang, length;
        bool stall;
        bytes data;
    };
    const Case cases[] = {
        {"string 4", 3, 4, 0x0409, 255, true, {}},
        {"string 200", 3, 200, 0x0409, 255, true, {}},
        {"product, language 0", 3, 2, 0x0000, 255, false, product},
        {"product, language 0x0407", 3, 2, 0x0407, 255, false, product},
        {"languages, language 0", 3, 0, 0x0000, 255, false, {0x04, 0x03, 0x09, 0x04}},
        {"configuration index 1", 2, 1, 0, 255, false, configuration_descriptor},
        {"configuration index 5", 2, 5, 0, 255, false, configuration_descriptor},
        {"configuration, 9 asked", 2, 0, 0, 9, false,
         bytes(configuration_descriptor.begin(), configuration_descriptor.begin() + 9)},
        {"device, 8 asked", 1, 0, 0, 8, false, bytes(device_descriptor.begin(), device_descriptor.begin() + 8)},
        {"device, 4096 asked", 1, 0, 0, 4096, false, device_descriptor},
        {"device qualifier", 6, 0, 0, 10, true, {}},
        {"other-speed configuration", 7, 0, 0, 255, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = descriptor(b, c.type, c.index, c.lang, c.length);
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->stalled(), c.stall);
        if (!c.stall) {
            EXPECT_EQ(hex(r->data), hex(c.data));
        }
    }
}

namespace {

// The board's callbacks, with the events recorded and one descriptor of a whole packet.
std::vector<usbevent_t> events;
const uint8_t packet_sized[64] = {64, 0x29};
const USBDescriptor packet_sized_descriptor = {sizeof packet_sized, packet_sized};

void recording_event(USBDriver *usbp, usbevent_t e) {
    events.push_back(e);
    usb_event(usbp, e);
}

const USBDescriptor *with_packet_sized(USBDriver *usbp, uint8_t type, uint8_t index, uint16_t lang) {
    return type == 0x29 ? &packet_sized_descriptor : get_descriptor(usbp, type, index, lang);
}

const USBConfig recording_config = {recording_event, with_packet_sized, requests_hook, sof_handler};

} // namespace

TEST(UsbCore, BusAndConfigurationEventsInOrder) {
    events.clear();
    Board b;
    start(b, idle, &recording_config);
    using E = std::vector<usbevent_t>;
    EXPECT_EQ(events, (E{USB_EVENT_RESET, USB_EVENT_RESET, USB_EVENT_ADDRESS, USB_EVENT_CONFIGURED}));
    events.clear();
    EXPECT_TRUE(put(b, 0x00, 9, 1, 0)->ok()); // selected again
    EXPECT_TRUE(put(b, 0x40, 1, 0, 0)->stalled());
    b.usb.suspend();
    b.run_for(ms(10));
    b.usb.resume();
    b.run_for(ms(30));
    EXPECT_TRUE(put(b, 0x00, 9, 0, 0)->ok());
    EXPECT_EQ(events, (E{USB_EVENT_UNCONFIGURED, USB_EVENT_CONFIGURED, USB_EVENT_STALLED, USB_EVENT_SUSPEND,
                         USB_EVENT_WAKEUP, USB_EVENT_UNCONFIGURED}));
}

// The host reads on until a short packet: a whole-packet answer shorter than asked must be
// closed with a zero-length one, an answer of exactly the asked length must not.
TEST(UsbCore, WholePacketAnswerShorterThanAskedIsClosed) {
    Board b;
    start(b, idle, &recording_config);
    for (uint16_t asked : {255, 64}) {
        SCOPED_TRACE(asked);
        auto r = descriptor(b, 0x29, 0, 0, asked);
        EXPECT_TRUE(r->ok());
        EXPECT_EQ(r->data.size(), 64u);
    }
}

TEST(UsbRequests, LineCodingPerInterfaceAndTheOtherClassRequests) {
    Board b;
    start(b);
    const bytes b115200_8n1 = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
    const bytes b57600_7e1 = {0x00, 0xE1, 0x00, 0x00, 0x00, 0x02, 0x07};

    EXPECT_EQ(hex(get(b, 0xA1, 0x21, 0, 0, 7)->data), hex(tty_9600_8n1)); // as enumeration set it
    EXPECT_TRUE(put(b, 0x21, 0x20, 0, 0, b115200_8n1)->ok());
    EXPECT_EQ(hex(get(b, 0xA1, 0x21, 0, 0, 7)->data), hex(b115200_8n1));
    EXPECT_EQ(hex(get(b, 0xA1, 0x21, 0, 1, 7)->data), hex(own_38400_8n1));
    EXPECT_TRUE(put(b, 0x21, 0x20, 0, 1, b57600_7e1)->ok());
    EXPECT_EQ(hex(get(b, 0xA1, 0x21, 0, 1, 7)->data), hex(b57600_7e1));
    EXPECT_EQ(hex(get(b, 0xA1, 0x21, 0, 0, 7)->data), hex(b115200_8n1));

    EXPECT_TRUE(put(b, 0x21, 0x22, 0, 1)->ok()); // control lines on interface 1
    auto alt = put(b, 0x01, 11, 0, 1);           // SET_INTERFACE 1, alternate 0
    EXPECT_TRUE(alt->ok());
    EXPECT_TRUE(alt->data.empty());

    EXPECT_TRUE(put(b, 0x21, 0x23, 0, 0)->stalled());      // SEND_BREAK is not served
    EXPECT_TRUE(get(b, 0xC0, 0x01, 0, 0, 4)->stalled());   // vendor, IN
    EXPECT_TRUE(put(b, 0x40, 0x01, 0, 0, {1})->stalled()); // vendor, OUT
    // More line coding than the 7 bytes there is room for is refused, and nothing changed.
    EXPECT_TRUE(put(b, 0x21, 0x20, 0, 0, bytes(9, 0xAA))->stalled());
    EXPECT_EQ(hex(get(b, 0xA1, 0x21, 0, 0, 7)->data), hex(b115200_8n1));
}

TEST(UsbRequests, StandardRequestsOfTheCore) {
    Board b;
    start(b);
    EXPECT_EQ(hex(get(b, 0x80, 0, 0, 0, 2)->data), "01 00"); // self-powered
    EXPECT_EQ(hex(get(b, 0x82, 0, 0, 0x81, 2)->data), "00 00");
    EXPECT_TRUE(get(b, 0x82, 0, 0, 0x85, 2)->stalled()); // no such endpoint
    EXPECT_EQ(hex(get(b, 0x80, 8, 0, 0, 1)->data), "01");
    EXPECT_TRUE(put(b, 0x00, 9, 2, 0)->stalled()); // there is no configuration 2
    EXPECT_EQ(hex(get(b, 0x80, 8, 0, 0, 1)->data), "01");
    EXPECT_TRUE(put(b, 0x00, 3, 1, 0)->stalled()); // SET_FEATURE is not supported
    EXPECT_TRUE(put(b, 0x00, 9, 0, 0)->ok());
    EXPECT_EQ(hex(get(b, 0x80, 8, 0, 0, 1)->data), "00");
    EXPECT_FALSE(b.usb.configured());
}

namespace {

// What the firmware saw when the host stopped the stream in the middle of a read.
struct StopProbe {
    size_t first = 99, read_after = 99, written_after = 99;
    systime_t first_ended = 0, after_started = 0, after_ended = 0;
};
StopProbe probe;

void probe_stop() {
    uint8_t buf[10];
    while (chnReadTimeout(&SDU1, buf, 1, TIME_IMMEDIATE) == 0) chThdSleep(100);
    probe.first = 1 + chnReadTimeout(&SDU1, buf + 1, sizeof buf - 1, TIME_MS2I(5000));
    probe.first_ended = chVTGetSystemTimeX();
    probe.after_started = chVTGetSystemTimeX();
    probe.read_after = chnReadTimeout(&SDU1, buf, 1, TIME_MS2I(100));
    static const uint8_t x[] = {'x'};
    probe.written_after = chnWriteTimeout(&SDU1, x, 1, TIME_MS2I(100));
    probe.after_ended = chVTGetSystemTimeX();
    idle();
}

} // namespace

struct StopCase {
    const char *name;
    void (*stop)(sim::UsbHost &);
    Time noticed_within; // a suspend is seen after 3 ms of idle bus
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class UsbStreamStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(UsbStreamStop, PendingReadEndsAndLaterOnesReturnAtOnce) {
    probe = {};
    Board b;
    start(b, probe_stop);
    b.send(Port::usb, {1, 2, 3});
    b.run_for(ms(5));
    Time stopped = b.now();
    GetParam().stop(b.usb);
    b.run_for(ms(50));
    EXPECT_EQ(probe.first, 3u);
    EXPECT_LE(probe.first_ended - stopped, GetParam().noticed_within);
    EXPECT_EQ(probe.read_after, 0u);
    EXPECT_EQ(probe.written_after, 0u);
    EXPECT_EQ(probe.after_ended, probe.after_started);
}

INSTANTIATE_TEST_SUITE_P(Usb, UsbStreamStop,
                         ::testing::Values(StopCase{"BusReset", [](sim::UsbHost &h) { h.reset(); }, ms(2)},
                                           StopCase{"Unconfigure",
                                                    [](sim::UsbHost &h) { h.control_out(0x00, 9, 0, 0); }, ms(2)},
                                           StopCase{"Suspend", [](sim::UsbHost &h) { h.suspend(); }, ms(4)},
                                           StopCase{"CablePulled", [](sim::UsbHost &h) { h.attach(false); }, ms(4)}),
                         [](const ::testing::TestParamInfo<StopCase> &param) { return std::string(param.param.name); });

namespace {

struct Script {
    int stage = 0; // set by the host side
    bytes got;
    size_t wrote = 0;
};
Script script;

void read_all_at(int stage) {
    while (script.stage < stage) chThdSleep(500);
    uint8_t buf[64];
    size_t n = chnReadTimeout(&SDU1, buf, sizeof buf, TIME_IMMEDIATE);
    script.got.insert(script.got.end(), buf, buf + n);
}

} // namespace

// Unconfigured and configured again, or configuration 1 selected once more: either way
// what the host had sent before is gone and the stream carries the new data.
TEST(UsbStream, ConfiguringAgainStartsWithEmptyBuffers) {
    script = {};
    Board b;
    start(b, [] {
        read_all_at(1);
        read_all_at(2);
        idle();
    });
    const std::vector<std::vector<uint16_t>> selections = {{0, 1}, {1}};
    for (size_t round = 0; round < selections.size(); ++round) {
        SCOPED_TRACE(round);
        b.send(Port::usb, {'o', 'l', 'd'});
        b.run_for(ms(5));
        for (uint16_t value : selections[round]) EXPECT_TRUE(put(b, 0x00, 9, value, 0)->ok());
        b.send(Port::usb, {'n', 'e', 'w'});
        b.run_for(ms(5));
        script.stage = int(round + 1);
        b.run_for(ms(5));
        EXPECT_EQ(script.got, (bytes{'n', 'e', 'w'}));
        script.got.clear();
    }
}

TEST(UsbStream, WakeUpResumesWithTheBuffersAsTheyWere) {
    script = {};
    Board b;
    start(b, [] {
        while (script.stage < 1) chThdSleep(100);
        static const uint8_t out[] = {'o', 'u', 't'};
        script.wrote = chnWriteTimeout(&SDU1, out, 3, TIME_MS2I(100));
        read_all_at(2);
        idle();
    });
    b.send(Port::usb, {'a', 'b', 'c'});
    b.run_for(ms(5));
    // The host stops its frames; before the device notices, the firmware writes.
    b.usb.suspend();
    script.stage = 1;
    b.run_for(ms(10));
    EXPECT_EQ(script.wrote, 3u);
    EXPECT_EQ(b.available(Port::usb), 0u);
    b.usb.resume();
    b.run_for(ms(30));
    EXPECT_EQ(b.take(Port::usb), (bytes{'o', 'u', 't'}));
    script.stage = 2;
    b.run_for(ms(5));
    EXPECT_EQ(script.got, (bytes{'a', 'b', 'c'}));
}

TEST(UsbStream, ShortReplyReachesTheHostWithinAFrame) {
    static systime_t written;
    Board b;
    start(b, [] {
        uint8_t in;
        for (;;) {
            if (chnReadTimeout(&SDU1, &in, 1, TIME_MS2I(10)) != 1) {
                chThdSleep(500); // before configuration the read returns at once
                continue;
            }
            static const uint8_t reply[] = {0x12, 0x10};
            written = chVTGetSystemTimeX();
            chnWriteTimeout(&SDU1, reply, 2, TIME_MS2I(100));
        }
    });
    for (int i = 0; i < 5; ++i) { // at varied points within a frame
        b.run_for(317);
        b.send(Port::usb, {0x21});
        bytes reply = b.expect(Port::usb, 2, ms(10));
        EXPECT_EQ(reply, (bytes{0x12, 0x10}));
        EXPECT_LE(b.now() - written, ms(1));
    }
}

TEST(UsbStream, BulkDataBothWaysInFullSpeedPackets) {
    Board b;
    start(b, echo);
    std::map<uint16_t, int> per_frame;
    size_t biggest = 0;
    b.usb.on_packet = [&](const sim::UsbHost::Packet &p) {
        if ((p.ep & 0x0F) != 1 || p.reply != sim::UsbDevice::Reply::ack) return;
        if (p.size == 64) ++per_frame[p.frame];
        biggest = std::max(biggest, p.size);
    };
    bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 256);
    b.send(Port::usb, data);
    bytes back = b.expect(Port::usb, data.size(), ms(200));
    EXPECT_EQ(back, data);
    EXPECT_EQ(biggest, 64u);
    int most = 0;
    for (auto &[frame, n] : per_frame) most = std::max(most, n);
    EXPECT_LE(most, 19); // full-speed bandwidth
    EXPECT_GE(most, 10); // the frames are used, not one packet each

    // Exactly one packet's worth still reaches the host: a zero-length packet ends it.
    bytes one(64, 0x5A);
    b.send(Port::usb, one);
    EXPECT_EQ(b.expect(Port::usb, 64, ms(20)), one);
}

TEST(UsbStream, HostDataBeyondTheBuffersWaitsAndNoneIsLost) {
    script = {};
    Board b;
    start(b, [] {
        while (script.stage < 1) chThdSleep(500);
        static uint8_t buf[12000];
        size_t n = chnReadTimeout(&SDU1, buf, sizeof buf, TIME_MS2I(500));
        script.got.assign(buf, buf + n);
        idle();
    });
    bytes data(12000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ (i >> 8));
    b.send(Port::usb, data);
    b.run_for(ms(100)); // the device's four buffers fill; the host is held off
    script.stage = 1;
    b.run_for(ms(600));
    EXPECT_EQ(script.got, data);
}

TEST(UsbBus, PortIsSilentUntilTheHostConfiguresAndSoftDisconnectIsSeen) {
    static size_t read_before = 99, written_before = 99;
    static systime_t before_started, before_ended;
    script = {};
    Board b;
    b.chip.bus.trace(true);
    start(b, [] {
        uint8_t buf[4];
        before_started = chVTGetSystemTimeX();
        read_before = chnReadTimeout(&SDU1, buf, 4, TIME_MS2I(100));
        written_before = chnWriteTimeout(&SDU1, buf, 4, TIME_MS2I(100));
        before_ended = chVTGetSystemTimeX();
        while (script.stage < 1) chThdSleep(1000);
        usbDisconnectBus(serusbcfg1.usbp);
        idle();
    });
    EXPECT_EQ(read_before, 0u);
    EXPECT_EQ(written_before, 0u);
    EXPECT_EQ(before_ended, before_started);
    // Nothing was asked while the device held itself off the bus for a second.
    EXPECT_GE(b.usb.log().front()->completed, sec(1));
    auto dctl = b.chip.bus.writes_in(0x40080804, 0x40080804);
    ASSERT_GE(dctl.size(), 2u);
    EXPECT_TRUE(dctl[0].value & 2);
    EXPECT_FALSE(dctl[1].value & 2);

    script.stage = 1;
    b.run_for(ms(5));
    EXPECT_FALSE(b.usb.connected());
    EXPECT_FALSE(b.usb.configured());
}

TEST(UsbBus, TimingFreeHostSkipsItsPausesAndTheFrameLimit) {
    Board b;
    b.usb.timed = false;
    std::map<uint16_t, int> per_frame;
    b.usb.on_packet = [&](const sim::UsbHost::Packet &p) {
        if (p.ep == 0x01 && p.reply == sim::UsbDevice::Reply::ack) ++per_frame[p.frame];
    };
    start(b, echo);
    EXPECT_LT(b.usb.log().back()->completed, sec(1) + ms(2)); // connected at 1 s
    bytes data(5000, 0xC3);
    b.send(Port::usb, data);
    EXPECT_EQ(b.expect(Port::usb, data.size(), ms(100)), data);
    int most = 0;
    for (auto &[frame, n] : per_frame) most = std::max(most, n);
    EXPECT_GT(most, 19);
}

TEST(UsbBus, CablePulledAndPluggedAgainEnumeratesAfresh) {
    Board b;
    start(b, echo);
    b.usb.attach(false);
    b.run_for(ms(50));
    EXPECT_FALSE(b.usb.connected());
    b.usb.attach(true);
    b.run_until(b.now() + sec(1), [&] { return b.usb.enumerated(); });
    ASSERT_TRUE(b.usb.enumerated());
    EXPECT_EQ(b.usb.address(), 2);
    b.send(Port::usb, {'h', 'i'});
    EXPECT_EQ(b.expect(Port::usb, 2, ms(20)), (bytes{'h', 'i'}));
}

TEST(UsbBus, ControllerResetTakesTheDeviceOffTheBus) {
    script = {};
    Board b;
    start(b, [] {
        while (script.stage < 1) chThdSleep(1000);
        mmio_write32(0x58024480, 1u << 27); // RCC_AHB1RSTR: USB2OTGRST pulse
        mmio_write32(0x58024480, 0);
        idle();
    });
    script.stage = 1;
    b.run_for(ms(5));
    EXPECT_FALSE(b.usb.connected());
}

TEST(UsbPcap, TsharkDissectsTheEnumerationAndTheData) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
    char path[] = "/tmp/h7boot-usb-XXXXXX.pcap";
    int fd = mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        Board b;
        ASSERT_TRUE(b.usb.record_pcap(path));
        start(b, echo);
        b.send(Port::usb, {'p', 'i', 'n', 'g'});
        EXPECT_EQ(b.expect(Port::usb, 4, ms(20)).size(), 4u);
    }
    std::string cmd = std::string("tshark -r ") + path + " -V 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    std::remove(path);
    ASSERT_EQ(rc, 0) << out.substr(0, 2000);
    EXPECT_NE(out.find("idVendor: "), std::string::npos);
    EXPECT_NE(out.find("(0x1209)"), std::string::npos);
    EXPECT_NE(out.find("idProduct: "), std::string::npos);
    EXPECT_NE(out.find("(0x0001)"), std::string::npos);
    EXPECT_NE(out.find("Quillet4R-bdshot-BL"), std::string::npos);
    EXPECT_NE(out.find("70696e67"), std::string::npos) << "the bulk data, as captured";
}

TEST(UsbKitDeath, EndpointTransferWithoutTheLockFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Board b;
            start(b, [] {
                static const uint8_t x[] = {1};
                usbStartTransmitI(&USBD1, 1, x, 1);
            });
            b.run_for(ms(5));
        },
        "I-class call without the kernel lock");
}

// ---- Recovery: a firmware that does not keep up, and hosts that break transfers off ----

namespace {

// A host's controller tries a NAKed transaction again in the same frame; a few tries here.
template <typename Transaction> sim::UsbDevice::Reply retried(Board &b, Transaction t) {
    for (int i = 0; i < 5; ++i) {
        sim::UsbDevice::Reply r = t();
        if (r != sim::UsbDevice::Reply::nak) return r;
        b.run_for(50);
    }
    return sim::UsbDevice::Reply::nak;
}

// After whatever went before, the enumeration the virtual host has due succeeds and the
// echo carries exactly what it is sent.
void fresh_start_works(Board &b) {
    size_t before = b.usb.log().size();
    b.run_until(b.now() + sec(1), [&] { return b.usb.log().size() > before && b.usb.enumerated(); });
    ASSERT_TRUE(b.usb.enumerated());
    b.take(Port::usb);
    EXPECT_EQ(b.ask(Port::usb, {'n', 'e', 'w'}, 3, ms(20)), (bytes{'n', 'e', 'w'}));
}

bool holding; // the firmware is inside its long critical section

// An echo that, after every round, holds its interrupts off for 2 ms: the controller's
// interrupt waits, and the host meets a device that does not keep up.
void slow_echo() {
    static uint8_t buf[4096];
    for (;;) {
        size_t n = chnReadTimeout(&SDU1, buf, sizeof buf, TIME_MS2I(1));
        if (n) chnWriteTimeout(&SDU1, buf, n, TIME_MS2I(100));
        chSysLock();
        holding = true;
        sim::Chip &chip = sim::Chip::current();
        chip.clock.wait(chip.clock.now() + ms(2));
        holding = false;
        chSysUnlock();
    }
}

} // namespace

// IN tokens come faster than the firmware refills the FIFO, and OUT data while the endpoint
// NAKs for want of a re-arm: the host is held off, and nothing is lost or reordered.
TEST(UsbRecovery, FirmwareHoldingItsInterruptOffLosesNothingEitherWay) {
    holding = false;
    Board b;
    start(b, slow_echo);
    std::map<uint8_t, int> held_off; // NAKs while held, on endpoints with a transfer to do
    b.usb.on_packet = [&](const sim::UsbHost::Packet &p) {
        if (!holding || p.reply != sim::UsbDevice::Reply::nak) return;
        bool in_pending = b.chip.otg_fs.value(sim::Otg::DIEPCTL(1)) & OTG_DIEPCTL_EPENA;
        if (p.ep == 0x01 || (p.ep == 0x81 && in_pending)) ++held_off[p.ep];
    };
    bytes data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 251);
    b.send(Port::usb, data);
    EXPECT_EQ(b.expect(Port::usb, data.size(), sec(2)), data);
    EXPECT_GT(held_off[0x01], 0);
    EXPECT_GT(held_off[0x81], 0);
    b.usb.on_packet = nullptr;
    b.usb.enumerate();
    fresh_start_works(b);
}

// The test takes the host's part for a GET_DESCRIPTOR whose data stage a bus reset cuts
// after its first packet: what was left of it must not reach the next request.
TEST(UsbRecovery, BusResetInTheMiddleOfAControlTransfer) {
    using Reply = sim::UsbDevice::Reply;
    Board b;
    start(b, echo);
    b.usb.attach(false); // the virtual host lets go of the bus
    b.run_for(ms(10));
    sim::UsbDevice &dev = b.chip.otg_fs;
    uint16_t frame = 100;
    auto bus_reset = [&] {
        dev.bus_reset();
        b.run_for(ms(10));
        dev.sof(++frame);
        b.run_for(100);
    };
    bytes packet;
    bus_reset();
    ASSERT_EQ(dev.setup(0, sim::UsbSetup{0x80, 6, 0x0200, 0, 67}.bytes()), Reply::ack);
    ASSERT_EQ(retried(b, [&] { return dev.in(0, 0, packet); }), Reply::ack);
    EXPECT_EQ(packet.size(), 64u);
    bus_reset();
    ASSERT_EQ(dev.setup(0, sim::UsbSetup{0x80, 6, 0x0100, 0, 18}.bytes()), Reply::ack);
    ASSERT_EQ(retried(b, [&] { return dev.in(0, 0, packet); }), Reply::ack);
    EXPECT_EQ(hex(packet), hex(device_descriptor));
    EXPECT_EQ(retried(b, [&] { return dev.out(0, 0, nullptr, 0); }), Reply::ack);
    b.usb.attach(true);
    fresh_start_works(b);
}

// The cable pulled while data flows both ways: nothing of the old stream, in the FIFOs or
// the buffers, comes out after the next enumeration.
TEST(UsbRecovery, CablePulledDuringABulkTransfer) {
    Board b;
    start(b, echo);
    bytes data(6000, 0xA5);
    b.send(Port::usb, data);
    b.run_for(ms(2));
    EXPECT_LT(b.available(Port::usb), data.size()) << "cut in the middle";
    b.usb.attach(false);
    b.run_for(ms(50));
    b.usb.attach(true);
    fresh_start_works(b);
}
