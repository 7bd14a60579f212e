// SPDX-License-Identifier: Apache-2.0
// The simulated board's time: a microsecond clock and an event queue.
//
// Events are the models' work in time (an operation's end, a timer's match, a byte arriving,
// a USB frame). They run only while the firmware waits or polls: its master calls wait()
// and the clock advances to the next event, runs it, and goes on; the master takes the
// interrupts the event raised before the next. Nothing runs concurrently with the firmware.
//
// A host-side driver (tests, the simulator program) can take turns with the firmware: see
// HostFirmwareThread (sim/chip/master/). A pacer ties the clock to the wall clock for interactive use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace sim {

using Time = uint64_t; // microseconds since power-on
constexpr Time forever = UINT64_MAX;
constexpr Time ms(uint64_t v) { return v * 1000; }
constexpr Time sec(uint64_t v) { return v * 1000000; }

// Decides how the clock moves when the firmware waits: a runner hands control to the host
// side when its limit is reached; a pacer sleeps on the wall clock.
class WaitPolicy {
  public:
    virtual ~WaitPolicy() = default;
    // Called before the clock jumps from now to `target`. May run host-side work (which can
    // schedule earlier events) and returns the time the clock may advance to (<= target).
    virtual Time before_advance(Time now, Time target) = 0;
    // Called after every event, so a host can stop the firmware when its condition holds.
    virtual void after_event(Time) {}
};

class Clock {
  public:
    using EventId = uint64_t;

    Time now() const { return now_; }
    EventId at(Time t, std::function<void()> fn);
    EventId after(Time dt, std::function<void()> fn) { return at(now_ + dt, std::move(fn)); }
    // As at(), for what keeps the wall clock's pace outside the chip (a line's bytes, a bus's
    // frames): a stretch that a pacer skips meanwhile (skipped()) puts the event off as long.
    EventId paced(Time t, std::function<void()> fn);
    void cancel(EventId id);
    std::optional<Time> next_event() const;

    // The CPU waits until `deadline` or until `done()` holds, running events meanwhile.
    // Returns done()'s final value. Waiting for ever with nothing that could end the wait is
    // a fault of the program under test and aborts with a message.
    bool wait(Time deadline, const std::function<bool()> &done = {});
    void wait_until(Time t) { wait(t); }

    // Runs every event due up to t (host side, no policy), leaving now at t.
    void run_until(Time t);

    void set_policy(WaitPolicy *p) { policy_ = p; }
    WaitPolicy *policy() const { return policy_; }
    uint64_t events_run() const { return events_run_; }
    uint64_t waits() const { return waits_; }

    // Whether the firmware sleeps (WFI, or the host firmware's wait), so that only an event
    // can wake it, as its master says for the scope of an Idle; a pacer may then let the
    // clock run late.
    class Idle {
      public:
        Idle(Clock &c, bool idle) : c_(c), was_(c.idle_) { c.idle_ = idle; }
        ~Idle() { c_.idle_ = was_; }
        Idle(const Idle &) = delete;
        Idle &operator=(const Idle &) = delete;

      private:
        Clock &c_;
        bool was_;
    };
    bool idle() const { return idle_; }
    // Simulated time a pacer skipped without the wall clock (fast time), in all.
    void skipped(Time d) { skipped_ += d; }
    Time skipped() const { return skipped_; }

  private:
    bool run_next_due(Time limit);
    void insert(EventId id, Time t, std::function<void()> fn);
    void insert_paced(EventId id, Time t, std::function<void()> fn);

    Time now_ = 0;
    EventId next_id_ = 1;
    // Ordered by time, then by scheduling order, so equal times run first-come first-served.
    std::map<std::pair<Time, EventId>, std::function<void()>> queue_;
    std::map<EventId, Time> index_;
    WaitPolicy *policy_ = nullptr;
    uint64_t events_run_ = 0;
    bool idle_ = false;
    Time skipped_ = 0;
    uint64_t waits_ = 0;
};

} // namespace sim
