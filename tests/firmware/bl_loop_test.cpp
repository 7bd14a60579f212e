// SPDX-License-Identifier: Apache-2.0
// The command loop: framing, unassigned bytes, the gate, the endings, the time-out rules,
// the port lock, the tick and the indicators.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "bootloader/bl_protocol.h"
#include "bootloader/support.h"
#include "harness/served.h"
#include "kit/drivers/startup.h"

using namespace h7test;

namespace {

constexpr unsigned PD10 = 10, PD11 = 11;

// Times of the level changes of a pin after `from`.
std::vector<Time> edge_times(sim::Gpio &g, unsigned pin, Time from) {
    std::vector<Time> t;
    for (const auto &e : g.edges(pin))
        if (e.time >= from) t.push_back(e.time);
    return t;
}

} // namespace

TEST(Loop, UnassignedBytesGetNoReplyAndChangeNothing) {
    Served b(5000);
    const bytes unassigned = {0x00, 0x1F, 0x20, 0x24, 0x25, 0x26, 0x2D, 0x2F, 0x32,
                              0x36, 0x38, 0x3C, 0x3F, 0x41, 0x7F, 0x80, 0xFF};
    for (uint8_t c : unassigned) {
        Time t0 = b.now();
        b.send(Port::uart7, {c});
        EXPECT_EQ(hex(b.expect(Port::uart7, 1, ms(20))), "") << int(c);
        // Indicator 1 flashed: lit (low) when the byte was taken, dark again at once.
        auto edges = edge_times(b.gpiod(), PD10, t0);
        ASSERT_EQ(edges.size(), 2u) << int(c);
        EXPECT_EQ(edges[0], edges[1]);
    }
    EXPECT_EQ(locked_uart, -1); // nothing was accepted
    // The gate is still shut and the loop still serves.
    EXPECT_EQ(hex(b.command(Port::uart7, {0x23}, 2)), "12 13");
    EXPECT_EQ(hex(b.command(Port::uart7, {0x21, 0x20}, 2)), "12 10");
}

TEST(Loop, SyncWithAWrongOrMissingEocIsInvalidAndTheByteIsGone) {
    Served b;
    // 0x31 after the sync is taken as its EOC position, not as OP_NOP_A.
    EXPECT_EQ(hex(b.command(Port::uart5, {0x21, 0x31}, 4, ms(50))), "12 13");
    b.send(Port::uart5, {0x21});
    EXPECT_EQ(hex(b.expect(Port::uart5, 2, ms(50))), "12 13"); // no EOC within 2 ms
    b.send(Port::uart5, {0x20});
    EXPECT_EQ(hex(b.expect(Port::uart5, 1, ms(20))), ""); // a late EOC is unassigned
}

TEST(Loop, NoActionCommandsAnswerAtOnce) {
    Served b;
    EXPECT_EQ(hex(b.command(Port::uart7, {0x31}, 2)), "12 10");
    EXPECT_EQ(hex(b.command(Port::uart7, {0x35, 0x20}, 2)), "12 10");
    EXPECT_EQ(hex(b.command(Port::uart7, {0x34}, 2)), "12 13");
    EXPECT_EQ(hex(b.command(Port::uart7, {0x34, 0x20, 0x31, 0x20}, 4)), "12 13 12 10");
}

TEST(Loop, TimesOutAfterFiveSecondsWithoutAHost) {
    Served b(5000);
    b.run_for(sec(16));
    ASSERT_GE(b.returns.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        Time took = b.returns[i] - b.entries[i];
        EXPECT_GE(took, ms(5000));
        EXPECT_LE(took, ms(5001)); // plus at most one poll
    }
}

TEST(Loop, WithoutATimeOutItNeverReturns) {
    Served b(0);
    b.run_for(sec(60));
    EXPECT_TRUE(b.returns.empty());
}

// Each order is a power-on of its own (a test case, a process).
class GateOrder : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(GateOrder, SyncAndTheThreeItemsInAnyOrderCancelTheTimeOut) {
    Served b(5000);
    std::string replies;
    for (int step : GetParam()) {
        bytes cmd = step == 0 ? bytes{0x21, 0x20} : bytes{0x22, uint8_t(step), 0x20};
        bytes r = b.command(Port::uart7, cmd, step == 0 ? 2 : 6);
        replies += hex(r) + ";";
    }
    b.run_for(sec(6));
    EXPECT_TRUE(b.returns.empty()) << replies;
    // Still serving, and the gate is open: erase is accepted past its EOC.
    EXPECT_EQ(hex(b.command(Port::uart7, {0x21, 0x20}, 2)), "12 10");
}

INSTANTIATE_TEST_SUITE_P(Loop, GateOrder,
                         ::testing::Values(std::vector<int>{0, 1, 2, 4}, std::vector<int>{1, 2, 4, 0},
                                           std::vector<int>{4, 0, 2, 1}, std::vector<int>{2, 1, 0, 4}));

TEST(Loop, ItemsWithoutSyncLeaveTheTimeOutAndTheGateShut) {
    Served b(5000);
    for (uint8_t item : {1, 2, 4}) EXPECT_EQ(b.command(Port::uart7, {0x22, item, 0x20}, 6).size(), 6u);
    // Gated commands are refused before any argument is read: the rest arrive as commands.
    EXPECT_EQ(hex(b.command(Port::uart7, {0x23, 0x20}, 2)), "12 13");
    EXPECT_EQ(hex(b.command(Port::uart7, {0x40, 0x31}, 4)), "12 13 12 10");
    EXPECT_EQ(hex(b.command(Port::uart7, {0x27, 0x04, 0x31}, 4)), "12 13 12 10");
    EXPECT_EQ(hex(b.command(Port::uart7, {0x33, 0x00, 0xC2, 0x01, 0x00, 0x20}, 2)), "12 13");
    b.run_for(sec(5));
    EXPECT_EQ(b.returns.size(), 1u);
}

TEST(Loop, AMalformedCommandBringsBackAnExpiredTimeOut) {
    Served b(5000);
    b.open_gate(Port::uart7);
    b.run_for(sec(6));
    ASSERT_TRUE(b.returns.empty());
    // Before any erase, the INVALID ending honours the time-out again; it ran out long ago.
    EXPECT_EQ(hex(b.command(Port::uart7, {0x21, 0x00}, 2)), "12 13");
    // The reply gets the boot reply's 100 ms to leave before the loop returns.
    Time replied = b.now();
    b.run_for(ms(150));
    ASSERT_EQ(b.returns.size(), 1u);
    EXPECT_GE(b.returns[0] - replied, ms(99));
    EXPECT_LE(b.returns[0] - replied, ms(101));
}

TEST(Loop, OnlyOkRepliesLockThePort) {
    Served b;
    EXPECT_EQ(hex(b.command(Port::uart7, {0x34}, 2)), "12 13"); // INVALID: no lock
    EXPECT_EQ(locked_uart, -1);
    EXPECT_EQ(hex(b.command(Port::uart5, {0x31}, 2)), "12 10"); // OK: locks UART5
    EXPECT_EQ(locked_uart, 2);
    EXPECT_EQ(hex(b.command(Port::uart7, {0x21, 0x20}, 2, ms(50))), "");
    EXPECT_EQ(hex(b.command(Port::usart3, {0x21, 0x20}, 2, ms(50))), "");
    EXPECT_EQ(hex(b.command(Port::uart5, {0x21, 0x20}, 2)), "12 10");
}

TEST(Loop, ASecondCallReloadsTheTimeOutAndStartsWithTheGateShut) {
    Served b(5000);
    b.open_gate(Port::uart7);
    b.command(Port::uart7, {0x30, 0x20}, 2); // boot: the loop returns after 100 ms
    b.run_for(ms(200));
    ASSERT_EQ(b.returns.size(), 1u);
    // The new call counts 5 s from its own entry and has forgotten the sync.
    EXPECT_EQ(hex(b.command(Port::uart7, {0x23, 0x20}, 2)), "12 13");
    b.run_for(sec(6));
    ASSERT_EQ(b.returns.size(), 2u);
    EXPECT_GE(b.returns[1] - b.entries[1], ms(5000));
    EXPECT_LE(b.returns[1] - b.entries[1], ms(5001));
    // The tick was not armed twice: indicator 2 still changes every 50 ms, not faster.
    Time t0 = b.now();
    b.run_for(ms(500));
    auto e = edge_times(b.gpiod(), PD11, t0);
    ASSERT_GE(e.size(), 9u);
    for (size_t i = 1; i < e.size(); ++i) EXPECT_EQ(e[i] - e[i - 1], ms(50));
}

TEST(Loop, ActivityIndicatorIsLitWhileACommandIsHandled) {
    Served b;
    EXPECT_EQ(hex(b.command(Port::uart7, {0x31}, 2)), "12 10"); // locked: one port polled
    Time t0 = b.now();
    // A sync whose EOC never comes is handled for its 2 ms EOC time-out and the pause.
    EXPECT_EQ(hex(b.command(Port::uart7, {0x21}, 2)), "12 13");
    auto e = edge_times(b.gpiod(), PD10, t0);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_FALSE(b.gpiod().edges(PD10).at(b.gpiod().edges(PD10).size() - 2).level); // lit = low
    EXPECT_EQ(e[1] - e[0], ms(2) + 500);
    EXPECT_TRUE(b.gpiod().level(PD10)); // dark while waiting
}

TEST(Loop, IdlePollingSleepsBetweenPolls) {
    Served b;
    uint64_t waits = b.chip.clock.waits();
    b.run_for(sec(1));
    uint64_t polls = b.chip.clock.waits() - waits;
    EXPECT_GE(polls, 1900u);
    EXPECT_LE(polls, 2100u);
}

TEST(Indicator, StatesAndBlinkPeriods) {
    Board b;
    struct Step {
        led_state state;
        Time period; // 0: the tick leaves the pin alone
        bool level;  // for the steady states
    };
    const Step steps[] = {{LED_FAST_BLINK, ms(50), false},
                          {LED_STEADY, 0, false},
                          {LED_SLOW_BLINK, ms(1000), false},
                          {LED_DARK, 0, true}};
    std::vector<Time> set_at;
    b.start([&] {
        __early_init();
        __late_init();
        bootloader(1); // arms the tick and returns when its 1 ms runs out
        for (const Step &s : steps) {
            set_at.push_back(b.now());
            led_set(s.state);
            chThdSleep(TIME_MS2I(3500));
        }
    });
    b.run_for(sec(20));
    ASSERT_EQ(set_at.size(), 4u);
    auto &d = b.gpiod();
    for (size_t i = 0; i < 4; ++i) {
        std::vector<Time> e;
        for (const auto &x : d.edges(PD11))
            if (x.time > set_at[i] && x.time < set_at[i] + ms(3500)) e.push_back(x.time);
        if (steps[i].period) {
            ASSERT_GE(e.size(), 3u) << i;
            EXPECT_LE(e[0] - set_at[i], ms(1)) << "first change at the next tick";
            for (size_t k = 1; k < e.size(); ++k) EXPECT_EQ(e[k] - e[k - 1], steps[i].period) << i;
        } else {
            EXPECT_LE(e.size(), 1u) << i; // one change at once at most, none from the tick
        }
    }
    EXPECT_TRUE(d.level(PD11));
}

TEST(Loop, RandomTrafficOnEveryPortGetsOnlyLegalEndings) {
    Served b(0);
    std::mt19937 rng(20261220);
    std::uniform_int_distribution<int> byte(0, 255), port(0, 3), pause(0, 5);
    bytes all;
    for (int burst = 0; burst < 300; ++burst) {
        Port p = all_ports[port(rng)];
        bytes data(1 + byte(rng) % 8);
        for (auto &d : data) {
            d = uint8_t(byte(rng));
            if (d == 0x30) d = 0x31; // a boot would end the loop; tested elsewhere
        }
        b.send(p, data);
        b.run_for(ms(pause(rng)));
        for (Port q : all_ports) {
            bytes r = b.take(q);
            all.insert(all.end(), r.begin(), r.end());
        }
    }
    b.run_for(sec(3));
    for (Port q : all_ports) {
        bytes r = b.take(q);
        all.insert(all.end(), r.begin(), r.end());
    }
    // Every reply ends in a status pair; the loop still answers on the locked port.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], 0x12);
    EXPECT_TRUE(all.back() == 0x10 || all.back() == 0x11 || all.back() == 0x13);
    Port locked = locked_uart < 0 ? Port::uart7 : all_ports[locked_uart];
    bytes r;
    for (int i = 0; i < 10 && hex(r).find("12 10") == std::string::npos; ++i)
        r = b.command(locked, {0x21, 0x20}, 2, ms(1500));
    EXPECT_NE(hex(r).find("12 10"), std::string::npos);
}

TEST(Loop, RandomTrafficWithoutDataCommandsGetsOnlyStatusPairs) {
    // With the commands that answer data left out, every reply is a bare status pair, so
    // the whole reply stream must parse as pairs: nothing garbled, nothing extra.
    Served b(0);
    const std::set<uint8_t> with_data = {0x22, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2E, 0x37};
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255), pause(0, 4);
    size_t sent = 0;
    bytes replies;
    for (int burst = 0; burst < 400; ++burst) {
        bytes data(1 + byte(rng) % 6);
        for (auto &d : data) {
            do d = uint8_t(byte(rng));
            while (with_data.count(d));
        }
        sent += data.size();
        b.send(Port::uart5, data);
        b.run_for(ms(pause(rng)));
        bytes r = b.take(Port::uart5);
        replies.insert(replies.end(), r.begin(), r.end());
    }
    b.run_for(sec(3));
    bytes r = b.take(Port::uart5);
    replies.insert(replies.end(), r.begin(), r.end());
    ASSERT_EQ(replies.size() % 2, 0u) << hex(replies);
    ASSERT_GT(replies.size(), 0u);
    for (size_t i = 0; i < replies.size(); i += 2) {
        ASSERT_EQ(replies[i], 0x12) << "at " << i;
        ASSERT_TRUE(replies[i + 1] == 0x10 || replies[i + 1] == 0x11 || replies[i + 1] == 0x13) << "at " << i;
    }
    EXPECT_LE(replies.size() / 2, sent); // at most one reply per byte sent
}
