// SPDX-License-Identifier: Apache-2.0
// Real time: ties the simulated clock to the wall clock. While the firmware waits, the pacer
// sleeps on the pseudo-terminals instead of on nothing, and input that comes in is handed to
// the ports at the simulated time the wall clock stands at when it came.
//
// Simulated time may run ahead of the wall clock by up to max_lead through a burst of work:
// a wait shorter than that costs no sleep, and a wake-up that comes late by less than that
// delays nothing the host sees. Idle stretches are crossed at the wall clock's pace, so what
// a host sends in reply is not delivered later than it came. When the simulation falls
// behind (the host machine was busy), it catches up at full speed, but by no more than
// max_lag: a longer stall stretches simulated time instead of bursting through it.
//
// At rest (the firmware sleeps, nothing has crossed a terminal for quiet_time and nothing
// waits to go out) the clock may run late by up to max_late: the pacer sleeps that long at a
// time and then runs the idle stretch in one burst, so a board that waits for a host costs a
// few wake-ups a second instead of one per firmware sleep. Input on a terminal or a watched
// socket, or a signal, ends the sleep at once; the clock catches up at full speed and the
// input reaches the board at the simulated time it came, as at any other time. Only output
// the board makes while at rest (none, while it waits for a host) can be up to max_late late.
//
// Fast: as real time, except that while `hold` is true (the chip alone keeps the firmware
// waiting) simulated time skips ahead at once. The skipped stretch is added to the wall
// clock's origin as a whole, so a lead or a lag the clock had stays as it was, and it is
// counted on the clock (Clock::skipped) for the bus frames that keep the wall's pace.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "sim/chip/clock.h"
#include "sim/surroundings/pty_bridge.h"

namespace sim {

class Pacer : public WaitPolicy {
  public:
    static constexpr Time max_lead = ms(2);
    // A longer step crosses a stretch where the firmware idles, and is not taken ahead of the
    // wall clock: a host's answer that comes meanwhile reaches the board at the time it was
    // sent, not where a clock running ahead has got to. The steps of a burst of work are
    // shorter (a byte on a line at 38400 baud or faster, a flash word at any parallelism).
    static constexpr Time idle_step = 300;
    static constexpr Time max_lag = ms(100);
    // At rest: how late the clock may run, and how long the terminals must have been quiet.
    static constexpr Time max_late = ms(20);
    static constexpr std::chrono::milliseconds quiet_time{100};
    // Longest single sleep, so that `service` runs at least this often.
    static constexpr Time max_sleep = ms(20);
    // While the clock runs ahead without sleeping, the terminals and `service` are looked at
    // this often (and whenever output waits), not at every event.
    static constexpr std::chrono::microseconds look_interval{50};

    // `service` runs at every turn of the pacer (host-side housekeeping: output to pump,
    // events to report, a stop to honour).
    Pacer(Clock &clock, PtyBridge &bridge, std::function<void()> service, std::function<bool()> hold = {});
    ~Pacer() override;

    // Descriptors beside the terminals whose input ends a sleep at rest (read by their own
    // owners, on the clock's events).
    void watch(std::function<std::vector<int>()> sockets) { sockets_ = std::move(sockets); }

    Time before_advance(Time now, Time target) override;
    // The simulated time the wall clock stands at.
    Time wall() const;
    // Wall time that stalls beyond max_lag took from the simulation.
    Time held_back() const { return held_back_; }
    // While the debugger holds the core, simulated time stands still: the wall clock's time
    // from pause() to resume() is forgiven, and the board goes on at the pace it had.
    void pause() { paused_at_ = std::chrono::steady_clock::now(); }
    void resume() { origin_ += std::chrono::steady_clock::now() - paused_at_; }

  private:
    Time skip(Time now, Time target);
    void forgive(Time now, Time target);
    bool at_rest() const;
    // Hands held input to the ports at the wall clock's time (not before `now`); returns how
    // far the clock may go.
    Time take_input(Time now, Time target);

    Clock &clock_;
    PtyBridge &bridge_;
    std::function<void()> service_;
    std::function<bool()> hold_;
    std::function<std::vector<int>()> sockets_;
    std::chrono::steady_clock::time_point origin_;
    Time held_back_ = 0;
    std::chrono::steady_clock::time_point next_look_{};
    std::chrono::steady_clock::time_point paused_at_{};
    bool delivery_due_ = false; // held input has its event on the clock, at delivery_at_
    Time delivery_at_ = 0;
};

} // namespace sim
