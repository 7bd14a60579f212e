// SPDX-License-Identifier: Apache-2.0
// One power-on of the board in a child process of its own, for tests that chain starts.
//
// Every power-on must find the firmware's file-scope state at its reset value, as RAM
// initialisation leaves it on the chip. Within one test process that state would carry
// over from the previous start, and a plain fork would inherit it, so each start runs in
// a fresh image of the test program: the child re-runs the current test with the earlier
// starts' results replayed (not run again), runs the one start asked for, and hands back
// what survives a reset (sim::Chip::persistent()) together with whatever the test
// collected. A test that chains starts must therefore be deterministic up to each start,
// as every test here is, and run the firmware only through this helper.
#pragma once

#include <cstring>
#include <functional>
#include <type_traits>

#include "harness/board.h"

namespace h7test {

struct Start {
    bool ok = false;    // the child ran to its end, and no expectation failed in it
    sim::PowerOn after; // what the next power-on finds (the input, unchanged, if !ok)
    bytes report;       // what the test's run function returned
};

// Runs `run` on a fresh Board made from `at` in a child process. Expectations that fail in
// the child (their messages appear in the output) and a child that crashes fail the calling
// test.
Start power_cycle(const sim::PowerOn &at, const std::function<bytes(Board &)> &run);

// The same, with a plain value that the child fills in and the parent gets back in `seen`.
template <class T>
requires std::is_trivially_copyable_v<T> Start
power_cycle(const sim::PowerOn &at, T &seen, const std::function<void(Board &, std::type_identity_t<T> &)> &run) {
    Start s = power_cycle(at, [&](Board &b) {
        run(b, seen);
        bytes out(sizeof(T));
        std::memcpy(out.data(), &seen, sizeof(T));
        return out;
    });
    if (s.ok && s.report.size() == sizeof(T)) std::memcpy(&seen, s.report.data(), sizeof(T));
    return s;
}

// The state a system reset (software or watchdog) leaves for the next start: everything
// persistent as it stood, with the new reset's flags added to those not yet removed.
sim::PowerOn after_reset(const sim::PowerOn &after, uint32_t new_flags);

} // namespace h7test
