// SPDX-License-Identifier: Apache-2.0
// h7boot-sim's time modes seen from outside: in fast time the uploader, a process of its
// own, sees a written area erased and an image programmed without the chip's waits; in real
// time the board's clock keeps to the wall clock within the stated bounds; and in every mode
// the last bytes the board sends reach the program reading them before the simulator exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "system/sim_line.h"
#include "system/sim_process.h"
#include "system/sim_protocol.h"

using namespace h7sys;

namespace {

using steady = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// The flash-trace lines of a run: erases and programmed words.
size_t count_lines(SimBoard &sim, const std::string &prefix) {
    size_t n = 0;
    for (const auto &l : sim.lines()) n += l.rfind(prefix, 0) == 0;
    return n;
}

} // namespace

TEST(SimTime, FastTimeErasesAWrittenAreaAndWritesAnImageAtOnce) {
    TempDir dir;
    const std::string flash = dir.file("flash.bin");
    write_file(flash, flash_with(startable_image(image_capacity, 3))); // all 15 sectors written
    const bytes image = startable_image(256 * 1024, 4);
    write_file(dir.file("image.bin"), image);

    SimBoard sim({"--flash", flash, "--time", "fast", "--trace", "flash"});
    ASSERT_TRUE(sim.ready());
    auto start = steady::now();
    Uploader up({"--port", sim.port("uart7"), "--set-baud", "4000000", "write", dir.file("image.bin"), "--no-boot"});
    ASSERT_EQ(up.wait_exit(60s), 0);
    double wall = seconds_since(start);
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(10s), 0);

    // Real time would need 15 x 1.1 s for the erase alone. What remains is the bytes' time on
    // the line and the turns between the two programs; a sanitizer build slows both programs
    // several times over, and there the bound is only that no wait of the chip was kept.
    RecordProperty("wall_s", std::to_string(wall));
    EXPECT_LT(wall, sanitized ? 15 * 1.1 : 3.0);
    EXPECT_EQ(count_lines(sim, "erase page "), 15u);
    EXPECT_EQ(count_lines(sim, "program 0x"), 256u * 1024 / 32 - 1); // the first word is held back
    bytes expected = flash_with(image);
    std::fill(expected.begin() + long(app_base - flash_base), expected.begin() + long(app_base - flash_base) + 32,
              0xFF);
    EXPECT_EQ(read_file(flash), expected);
}

TEST(SimTime, FastTimeKeepsPaceWhileTheBoardWaitsForAHost) {
    // No host: the five-second wait before the empty board's start attempt is wall time.
    SimBoard sim({"--time", "fast", "--stop-after", "1.6"});
    ASSERT_TRUE(sim.ready());
    auto start = steady::now();
    ASSERT_TRUE(sim.wait_line("usb", 5s)); // the one-second detach pause is skipped
    double usb = seconds_since(start);
    EXPECT_EQ(sim.wait_exit(10s), 0);
    double stop = seconds_since(start);
    EXPECT_LT(usb, 1.0);        // less than the pause it skipped
    EXPECT_GT(stop - usb, 0.3); // from the configuration at 1.14 s to the stop at 1.6 s
}

// Every flash word's trace line against the wall time it came at, counted from "ready" (the
// clock's start): simulated time never leads by more than 2 ms (plus the line's own 1 ms
// rounding); it lags only as far as the machine holds the simulator up, by the stated 100 ms
// when it is fast enough, which a loaded test machine may not be: the lag bound is generous.
TEST(SimTime, RealTimeKeepsToTheWallClockThroughAnUpload) {
    TempDir dir;
    write_file(dir.file("image.bin"), startable_image(48 * 1024, 5));
    SimBoard sim({"--trace", "flash"});
    ASSERT_TRUE(sim.ready());
    Uploader up({"--port", sim.port("uart7"), "--set-baud", "921600", "write", dir.file("image.bin"), "--no-boot"});
    ASSERT_EQ(up.wait_exit(60s), 0);
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(10s), 0);

    auto lines = sim.lines();
    auto times = sim.line_times();
    size_t ready = 0;
    while (lines[ready] != "ready") ++ready;
    double most_ahead = -1e9, most_behind = -1e9;
    size_t seen = 0;
    for (size_t i = ready + 1; i < lines.size(); ++i) {
        if (lines[i].rfind("program 0x", 0) != 0) continue;
        double sim_ms = std::stod(lines[i].substr(lines[i].rfind(" t=") + 3));
        double wall_ms = std::chrono::duration<double, std::milli>(times[i] - times[ready]).count();
        most_ahead = std::max(most_ahead, sim_ms - wall_ms);
        most_behind = std::max(most_behind, wall_ms - sim_ms);
        ++seen;
    }
    ASSERT_EQ(seen, 48u * 1024 / 32 - 1);
    RecordProperty("most_ahead_ms", std::to_string(most_ahead));
    RecordProperty("most_behind_ms", std::to_string(most_behind));
    EXPECT_LE(most_ahead, 2.0 + 1.0 + 2.0); // the lead, the rounding, the pipe's delay to us
    EXPECT_LE(most_behind, 100.0 + 400.0);
}

// A board waiting for a host, the cable attached, rests: a few wake-ups a second instead of
// the firmware's 2,000 sleeps, with its clock late by at most 20 ms. A host's byte still
// reaches it at the time it was sent (the clock catches up at once), and the answer comes as
// promptly as from a board that never rested. The byte may come later than sent by as long as
// the machine takes to wake the simulator up.
TEST(SimTime, ABoardAtRestWakesRarelyAndTakesAHostsByteWhenItWasSent) {
    SimBoard sim({"--trace", "bytes"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.wait_line("usb", 10s));
    std::this_thread::sleep_for(500ms);
    ProcessCost before = cost_of(sim.pid());
    auto start = steady::now();
    std::this_thread::sleep_for(2s);
    ProcessCost after = cost_of(sim.pid());
    double per_s = double(after.wakeups - before.wakeups) / seconds_since(start);
    RecordProperty("wakeups_per_s", std::to_string(per_s));
    // The goal is the build users run. A sanitizer build's firmware takes several times as long
    // over each burst of idle polls, so on a small machine it rests less often; it still wakes
    // far less often than a board that never rests (2000 a second).
    EXPECT_LE(per_s, sanitized ? 400.0 : 100.0);

    auto lines = sim.lines();
    auto ready_at = sim.line_times()[size_t(std::find(lines.begin(), lines.end(), "ready") - lines.begin())];
    Line line(sim.port("uart7"));
    auto sent = steady::now();
    line.send({0x21, EOC});
    EXPECT_EQ(hex(line.read(2, sanitized ? 3000ms : 1000ms)), "12 10");
    double answer_ms = seconds_since(sent) * 1e3;
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(10s), 0);
    // The first byte's line: the second, 87 us later, falls into the next millisecond's line
    // about one time in eleven.
    auto got = sim.wait_line("host uart7 21 ", 0ms);
    ASSERT_TRUE(got);
    double sim_ms = std::stod(got->substr(got->rfind("t=") + 2));
    double wall_ms = std::chrono::duration<double, std::milli>(sent - ready_at).count();
    RecordProperty("answer_ms", std::to_string(answer_ms));
    EXPECT_GE(sim_ms, wall_ms - 1.0 - 2.0); // the trace's millisecond, the lead
    // (A sanitizer build is held only to taking it within the answer's time.)
    EXPECT_LE(sim_ms, wall_ms + 2.0 + 1.0 + (sanitized ? 3000.0 : 10.0))
        << "later than sent, more than a loaded machine's wake-up";
}

// The board answers OP_BOOT and leaves at once (after its 100 ms, which in virtual time take no
// wall time): the answer still reaches the reader, every time.
class SimEnd : public testing::TestWithParam<const char *> {};

TEST_P(SimEnd, TheLastReplyReachesTheReaderInVirtualTime) {
    TempDir dir;
    const bytes image = startable_image(1024, 6);
    write_file(dir.file("flash.bin"), flash_with(image));
    for (int run = 0; run < 12; ++run) {
        SimBoard sim({"--flash", dir.file("flash.bin"), "--bkp0", "0xB0070001", "--time", "virtual"});
        ASSERT_TRUE(sim.ready());
        if (std::string(GetParam()) == "usb") {
            ASSERT_TRUE(sim.wait_line("usb", 10s));
        }
        Line line(sim.port(GetParam()));
        ASSERT_TRUE(sync(line, 10s));
        EXPECT_EQ(hex(line.ask({0x30, EOC}, 2, 5s)), "12 10") << "run " << run;
        EXPECT_TRUE(sim.wait_line("handoff", 5s)) << "run " << run;
        EXPECT_EQ(sim.wait_exit(5s), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sim, SimEnd, testing::Values("usb", "uart5"),
                         [](const auto &p) { return std::string(p.param); });
