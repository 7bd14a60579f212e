// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/master/host_firmware_thread.h"

#include "sim/chip/master/host_firmware.h"

namespace sim {

HostFirmwareThread::HostFirmwareThread(Chip &chip) : chip_(chip) {
    chip_.clock.set_policy(this);
    // Parked on the branch's frames: only a system reset brings it back, through them.
    chip_.core.on_handoff = [this, keep = baton_](const Handoff &) {
        state_ = State::handed_off;
        // The count at the hand-off lets run_until() and run_models() notice a later reset.
        resets_seen_ = chip_.resets();
        for (;;) {
            yield_to_host(*keep);
            host_firmware::restart_if_reset();
        }
    };
}

HostFirmwareThread::~HostFirmwareThread() {
    // A firmware thread never ends by itself (main loops for ever); it stays parked until
    // the process exits.
    if (thread_.joinable()) thread_.detach();
    chip_.clock.set_policy(nullptr);
    chip_.core.on_handoff = nullptr;
}

void HostFirmwareThread::start(std::function<void()> fn) { fn_ = std::move(fn); }

// Firmware and host threads alternate, one at a time. A running firmware gets a turn and yields at
// the limit or once cond holds; after it has ended, the models run alone. A cond that already
// holds returns at once.
void HostFirmwareThread::run_until(Time t, const std::function<bool()> &cond) {
    cond_ = cond ? &cond : nullptr;
    cond_hit_ = cond && cond();
    limit_ = t;
    while (!cond_hit_) {
        // A reset revives an ended firmware, so it gets a turn again.
        if (fn_ && ended() && chip_.resets() != resets_seen_) state_ = State::running;
        if (fn_ && !ended()) firmware_turn();
        if ((fn_ && !ended()) || run_models(t, cond)) break;
    }
    cond_ = nullptr;
}

void HostFirmwareThread::firmware_turn() {
    Baton &b = *baton_;
    std::unique_lock lk(b.m);
    if (!thread_.joinable()) {
        state_ = State::running;
        // The new thread blocks until firmware_turn is set below; its copy of baton_ serves the
        // waits.
        thread_ = std::thread([this, keep = baton_] {
            {
                std::unique_lock lk2(keep->m);
                keep->cv.wait(lk2, [&] { return keep->firmware_turn; });
            }
            for (;;) {
                host_firmware::run(fn_);
                state_ = State::returned;
                resets_seen_ = chip_.resets();
                // Turns given without a new reset are handed straight back.
                do yield_to_host(*keep);
                while (chip_.resets() == resets_seen_);
            }
        });
    }
    b.firmware_turn = true;
    b.cv.notify_all();
    b.cv.wait(lk, [&] { return !b.firmware_turn; });
}

bool HostFirmwareThread::run_models(Time t, const std::function<bool()> &cond) {
    // With the policy in place, before_advance() could yield on the host's own thread and wait for
    // a turn nobody gives.
    chip_.clock.set_policy(nullptr);
    auto reset = [&] { return fn_ && chip_.resets() != resets_seen_; };
    bool done = true;
    while (!(cond && cond())) {
        auto n = chip_.clock.next_event();
        if (!n || *n > t) break;
        // One event at a time, so that cond and a reset are checked after each.
        chip_.clock.run_until(*n);
        if (reset()) {
            done = false;
            break;
        }
    }
    if (done && !(cond && cond()) && chip_.clock.now() < t) chip_.clock.run_until(t);
    chip_.clock.set_policy(this);
    // False means a reset cut the run short and the firmware must go first.
    return done || (cond && cond());
}

void HostFirmwareThread::yield_to_host(Baton &b) {
    std::unique_lock lk(b.m);
    b.firmware_turn = false;
    b.cv.notify_all();
    b.cv.wait(lk, [&] { return b.firmware_turn; });
}

// With now 10, limit 50 and target 80, this returns 50; asked again at 50, it yields, then returns
// 50 so that no time passes before the clock looks again.
Time HostFirmwareThread::before_advance(Time now, Time target) {
    if (cond_ && (cond_hit_ || (*cond_)())) {
        cond_hit_ = false;
        yield_to_host(*baton_);
        return now;
    }
    if (target <= limit_) return target;
    if (now < limit_) return limit_;
    yield_to_host(*baton_); // the host's time has come; it may schedule earlier events
    return now;
}

void HostFirmwareThread::after_event(Time) {
    // Latched, since cond may no longer hold at the next before_advance().
    if (cond_ && (*cond_)()) cond_hit_ = true;
}

} // namespace sim
