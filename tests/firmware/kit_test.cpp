// SPDX-License-Identifier: Apache-2.0
// The kit's kernel services and UART driver on the simulated chip.
#include <gtest/gtest.h>

#include "harness/board.h"
#include "kit/drivers/hal.h"

using namespace h7test;

namespace {

// Runs the kernel's sleep and virtual timer and the serial driver on a simulated board, and checks
// results against virtual time to the tick. Each test gives the board a firmware body, advances
// time with run_for and then reads what the body left in the test's locals. Ticks is the state
// tick shares with its test: the timer and the time of each firing.
struct Ticks {
    virtual_timer_t vt;
    std::vector<systime_t> at;
};

void tick(virtual_timer_t *vtp, void *p) {
    // Records the time first and re-arms only below five entries, so the fifth call ends the
    // chain. The callback is entered without the kernel lock, and chVTDoSetI needs it.
    auto *t = static_cast<Ticks *>(p);
    t->at.push_back(chVTGetSystemTimeX());
    if (t->at.size() < 5) {
        chSysLockFromISR();
        chVTDoSetI(vtp, 1000, tick, p);
        chSysUnlockFromISR();
    }
}

} // namespace

TEST(Kernel, SleepIsExactInVirtualTime) {
    Board b;
    systime_t before = 0, after = 0;
    b.start([&] {
        kit_up();
        before = chVTGetSystemTimeX();
        chThdSleep(12345);
        after = chVTGetSystemTimeX();
    });
    b.run_for(sec(1));
    EXPECT_EQ(after - before, 12345u);
}

TEST(Kernel, VirtualTimerFiresInInterruptContextAndRearms) {
    Board b;
    Ticks t;
    b.start([&] {
        kit_up();
        chVTObjectInit(&t.vt);
        chSysLock();
        EXPECT_FALSE(chVTIsArmedI(&t.vt));
        chVTDoSetI(&t.vt, 1000, tick, &t);
        EXPECT_TRUE(chVTIsArmedI(&t.vt));
        chSysUnlock();
        // Sleeps well past the fifth firing at 5000, so an unwanted sixth at 6000 would be
        // recorded too.
        chThdSleep(10000);
    });
    b.run_for(sec(1));
    // Exact multiples of 1000 show that re-arming inside the callback adds no drift.
    EXPECT_EQ(t.at, (std::vector<systime_t>{1000, 2000, 3000, 4000, 5000}));
}

TEST(KernelDeath, IClassCallWithoutTheLockFails) {
    EXPECT_DEATH(
        {
            Board b;
            virtual_timer_t vt;
            b.start([&] {
                chVTObjectInit(&vt);
                chVTDoSetI(&vt, 10, tick, nullptr);
            });
            b.run_for(ms(1));
        },
        "I-class call without the kernel lock");
}

TEST(Serial, BytesCrossAtTheLineRate) {
    Board b;
    static const SerialConfig cfg = {115200, 0, 0, 0, nullptr, nullptr};
    uint8_t in[3] = {};
    size_t got = 0;
    systime_t done_at = 0;
    b.start([&] {
        kit_up();
        sdStart(&SD7, &cfg);
        got = chnReadTimeout(&SD7, in, 3, TIME_MS2I(100));
        done_at = chVTGetSystemTimeX();
        static const uint8_t out[] = {'o', 'k'};
        chnWriteTimeout(&SD7, out, 2, TIME_MS2I(100));
        chThdSleep(TIME_MS2I(10));
    });
    b.run_for(ms(1));
    b.send(Port::uart7, {1, 2, 3});
    bytes reply = b.expect(Port::uart7, 2, ms(50));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(in[2], 3);
    // 10 bits a byte at 115207 baud (BRR 868): 86.8 us a byte, three bytes in by 261 us after
    // the first ms.
    EXPECT_EQ(done_at, 1000u + 261);
    EXPECT_EQ(reply, (bytes{'o', 'k'}));
    EXPECT_EQ(b.chip.uart7.baud(), 100000000u / 868);
}

TEST(Serial, UnproducibleBaudRatesAreRefused) {
    Board b;
    static const SerialConfig good = {115200, 0, 0, 0, nullptr, nullptr};
    static SerialConfig bad = {0, 0, 0, 0, nullptr, nullptr};
    std::vector<uint32_t> seen;
    // The divisor's range at the board's 100 MHz kernel clock: 16 to 65535.
    constexpr uint32_t min_baud = 1526, max_baud = 6250000;
    b.start([&] {
        kit_up();
        sdStart(&SD5, &good);
        // 1525 baud would need a divisor above 65535 and 6250001 one below 16. After each refusal
        // the port must still run at the 115207 set by `good`.
        for (uint32_t rate : {0u, 1u, min_baud - 1, max_baud + 1, 0xFFFFFFFFu}) {
            bad.speed = rate;
            sdStart(&SD5, &bad);
            seen.push_back(b.chip.uart5.baud());
        }
        // The highest rate, with a divisor of exactly 16, is still accepted after the refusals.
        bad.speed = max_baud;
        sdStart(&SD5, &bad);
        seen.push_back(b.chip.uart5.baud());
    });
    b.run_for(ms(1));
    EXPECT_EQ(seen, (std::vector<uint32_t>{115207, 115207, 115207, 115207, 115207, 6250000}));
}
