// SPDX-License-Identifier: Apache-2.0
// The port multiplexer: four ports as one byte channel, locked to the host's port.
#include <gtest/gtest.h>

#include "board/usbcfg.h"
#include "bootloader/support.h"
#include "harness/board.h"
#include "kit/drivers/startup.h"

using namespace h7test;

namespace {

// A board whose firmware runs `body` on its ports once they are started.
class Ports : public Board {
  public:
    // Runs a test's body on the firmware thread after the board's start-up and init_uarts, while
    // the test plays the host: it advances virtual time, sends bytes to the ports and checks what
    // cin, cout and the port lock made of them. The body reports through variables captured by
    // reference, which the tests declare before the board so that they outlive it. last_uart and
    // locked_uart are globals shared with the firmware code, and lock_bl_port takes the port from
    // last_uart, so that must be set, or a byte read, first.
    explicit Ports(std::function<void()> body, bool usb_cable = true) {
        if (!usb_cable) usb.attach(false);
        start([body] {
            __early_init();
            __late_init();
            init_uarts();
            body();
            // Keeps the firmware thread from returning once the body is done, using the longest
            // finite sleep.
            chThdSleep(TIME_INFINITE - 1);
        });
    }
};

} // namespace

TEST(Ports, LowerIndexWinsWhileUnlocked) {
    std::vector<int> got;
    std::vector<uint8_t> from;
    Ports b([&] {
        chThdSleep(TIME_MS2I(500));
        for (int i = 0; i < 3; ++i) {
            got.push_back(cin(0));
            from.push_back(last_uart);
        }
    });
    b.run_for(sec(1) + ms(400)); // enumerated by now
    ASSERT_TRUE(b.usb.configured());
    b.send(Port::uart5, {0x55});
    b.send(Port::usb, {0xAA});
    b.run_for(ms(300));
    // USB is port 0 and UART5 port 2, so 0xAA comes out first although 0x55 was sent first. The
    // empty third read gives -1 and leaves last_uart at 2.
    EXPECT_EQ(got, (std::vector<int>{0xAA, 0x55, -1}));
    EXPECT_EQ(from, (std::vector<uint8_t>{0, 2, 2}));
}

struct TimeoutCase {
    const char *name;
    bool cable;
    int lock_to; // -1: unlocked
    Time expect;
};

class PortTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(PortTimeouts, ApplyToEachPolledPort) {
    const TimeoutCase &c = GetParam();
    Time took = 0;
    int result = 0;
    // The body needs the board's clock before `b` has a usable name, so it goes through this
    // pointer, which must be set before run_for lets the body reach it.
    Board *self = nullptr;
    Ports b(
        [&] {
            chThdSleep(TIME_MS2I(1000)); // let the host enumerate
            if (c.lock_to >= 0) {
                last_uart = uint8_t(c.lock_to);
                lock_bl_port();
            }
            Time t0 = self->now();
            result = cin(1000);
            took = self->now() - t0;
        },
        c.cable);
    self = &b;
    b.run_for(sec(8));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(took, c.expect) << c.name;
}

// The 1000 ms timeout is spent on each polled port in turn: four ports take 4 s, three without the
// USB host 3 s, and a locked port 1 s.
INSTANTIATE_TEST_SUITE_P(Cases, PortTimeouts,
                         ::testing::Values(TimeoutCase{"with_usb_host", true, -1, sec(4) + 500},
                                           TimeoutCase{"without_usb_host", false, -1, sec(3) + 500},
                                           TimeoutCase{"locked_to_a_uart", true, 1, sec(1) + 500}),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST(Ports, TheLockFollowsTheLastReadAndHolds) {
    std::vector<int> got;
    Ports b([&] {
        int c;
        // Polls without waiting until the first byte arrives; that byte makes UART7 the port to
        // lock.
        while ((c = cin(0)) < 0) {
        }
        got.push_back(c);
        lock_bl_port();
        for (int i = 0; i < 3; ++i) got.push_back(cin(50));
        static const uint8_t reply[] = {'o', 'k'};
        cout(reply, 2);
    });
    b.run_for(sec(2));
    b.send(Port::uart7, {1});
    b.run_for(ms(10));
    b.send(Port::usb, {2});
    b.send(Port::usart3, {3});
    b.send(Port::uart7, {4});
    b.run_for(sec(1));
    // Only 4 follows the first byte, because 2 and 3 arrived on ports the lock shuts out; the
    // other two reads time out.
    EXPECT_EQ(got, (std::vector<int>{1, 4, -1, -1}));
    EXPECT_EQ(locked_uart, 1);
    EXPECT_EQ(hex(b.take(Port::uart7)), "6F 6B");
    EXPECT_EQ(b.take(Port::usb).size(), 0u);
}

TEST(Ports, OutputGoesToUsbBeforeAnyRead) {
    Ports b([] {
        chThdSleep(TIME_MS2I(1000));
        static const uint8_t hello[] = {0x12, 0x10};
        cout(hello, 2);
    });
    b.run_for(sec(3));
    EXPECT_EQ(hex(b.take(Port::usb)), "12 10");
}

TEST(Ports, BytesAndWords) {
    std::vector<int> got;
    uint32_t word = 0, partial = 0;
    int word_rc = 0, partial_rc = 0;
    Ports b([&] {
        last_uart = 2;
        lock_bl_port();
        // Retries until the first byte is in. 0xFF must come back as 255, distinct from the -1 of
        // a timeout.
        while ((got.size() < 1)) {
            int c = cin(100);
            if (c >= 0) got.push_back(c);
        }
        word_rc = cin_word(&word, 100);
        partial_rc = cin_word(&partial, 100);
        got.push_back(cin(100)); // the partial word's bytes are gone
    });
    b.run_for(sec(2));
    b.send(Port::uart5, {0xFF, 0x00, 0xC2, 0x01, 0x00, 0x11, 0x22, 0x33});
    b.run_for(sec(1));
    EXPECT_EQ(got, (std::vector<int>{255, -1}));
    EXPECT_EQ(word_rc, 0);
    // Words are little-endian: 00 C2 01 00 gives 0x0001C200, which is 115200.
    EXPECT_EQ(word, 115200u);
    EXPECT_EQ(partial_rc, -1);
}

TEST(Ports, SetBaudRestartsOnlyTheUartLastRead) {
    Ports b([] {
        last_uart = 0;
        port_setbaud(57600); // the USB port: nothing changes
        last_uart = 3;
        port_setbaud(57600);
    });
    b.run_for(sec(2));
    // 100 MHz divided by 57600 gives the divisor 1736.
    EXPECT_EQ(b.chip.usart3.baud(), 100000000u / 1736);
    EXPECT_EQ(b.chip.uart7.baud(), 115207u);
    EXPECT_EQ(b.chip.uart5.baud(), 115207u);
}

TEST(Ports, ThreadSleepInSteps) {
    uint64_t sleeps = 0;
    Time took = 0;
    Board *self = nullptr;
    Ports b([&] {
        uint64_t w0 = sim::Chip::current().clock.waits();
        Time t0 = self->now();
        thread_sleep_ms(1000);
        sleeps = sim::Chip::current().clock.waits() - w0;
        took = self->now() - t0;
    });
    self = &b;
    b.run_for(sec(4));
    // The second is made up of 16 separate waits that must add up to it exactly.
    EXPECT_EQ(sleeps, 16u);
    EXPECT_EQ(took, sec(1));
}

TEST(Ports, AFloodedUnreadPortLosesBytesButNothingElse) {
    int got = 0;
    Ports b([&] {
        last_uart = 1;
        lock_bl_port();
        chThdSleep(TIME_MS2I(3000));
        got = cin(10);
    });
    b.run_for(sec(1) + ms(10));
    b.uart(Port::uart5).timed = false;
    b.send(Port::uart5, bytes(5000, 0x21)); // nobody reads UART5
    b.send(Port::uart7, {0x42});
    b.run_for(sec(5));
    EXPECT_EQ(got, 0x42);
    // The receive buffer keeps the first SERIAL_BUFFERS_SIZE bytes and every later one counts as
    // an overrun, while the byte waiting on UART7 is still read.
    EXPECT_EQ(SD5.overruns, 5000u - SERIAL_BUFFERS_SIZE);
}
