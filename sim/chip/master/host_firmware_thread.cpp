// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/master/host_firmware_thread.h"

namespace sim {

HostFirmwareThread::HostFirmwareThread(Chip &chip) : chip_(chip) {
    chip_.clock.set_policy(this);
    chip_.core.on_handoff = [this](const Handoff &) {
        state_ = State::handed_off;
        park(*baton_);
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

void HostFirmwareThread::run_until(Time t, const std::function<bool()> &cond) {
    cond_ = cond ? &cond : nullptr;
    cond_hit_ = cond && cond();
    limit_ = t;
    if (fn_ && !ended() && !cond_hit_) {
        Baton &b = *baton_;
        std::unique_lock lk(b.m);
        if (state_ == State::idle) {
            state_ = State::running;
            thread_ = std::thread([this, keep = baton_] {
                {
                    std::unique_lock lk2(keep->m);
                    keep->cv.wait(lk2, [&] { return keep->firmware_turn; });
                }
                fn_();
                state_ = State::returned;
                park(*keep);
            });
        }
        b.firmware_turn = true;
        b.cv.notify_all();
        b.cv.wait(lk, [&] { return !b.firmware_turn; });
    }
    if (!fn_ || ended()) {
        // No firmware to wait for: the models' own events still run, host side.
        chip_.clock.set_policy(nullptr);
        while (!(cond && cond())) {
            auto n = chip_.clock.next_event();
            if (!n || *n > t) break;
            chip_.clock.run_until(*n);
        }
        if (!(cond && cond()) && chip_.clock.now() < t) chip_.clock.run_until(t);
        chip_.clock.set_policy(this);
    }
    cond_ = nullptr;
}

void HostFirmwareThread::yield_to_host() {
    Baton &b = *baton_;
    std::unique_lock lk(b.m);
    b.firmware_turn = false;
    b.cv.notify_all();
    b.cv.wait(lk, [&] { return b.firmware_turn; });
}

void HostFirmwareThread::park(Baton &b) {
    std::unique_lock lk(b.m);
    b.firmware_turn = false;
    b.cv.notify_all();
    for (;;) b.cv.wait(lk);
}

Time HostFirmwareThread::before_advance(Time now, Time target) {
    if (cond_ && (cond_hit_ || (*cond_)())) {
        cond_hit_ = false;
        yield_to_host();
        return now;
    }
    if (target <= limit_) return target;
    if (now < limit_) return limit_;
    yield_to_host(); // the host's time has come; it may schedule earlier events
    return now;
}

void HostFirmwareThread::after_event(Time) {
    if (cond_ && (*cond_)()) cond_hit_ = true;
}

} // namespace sim
