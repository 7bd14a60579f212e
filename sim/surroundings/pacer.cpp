// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/pacer.h"

#include <algorithm>

namespace sim {

using std::chrono::microseconds;
using std::chrono::steady_clock;

Pacer::Pacer(Clock &clock, PtyBridge &bridge, std::function<void()> service, std::function<bool()> hold)
    : clock_(clock), bridge_(bridge), service_(std::move(service)), hold_(std::move(hold)),
      origin_(steady_clock::now() - microseconds(clock.now())) {
    clock_.set_policy(this);
}

Pacer::~Pacer() {
    if (clock_.policy() == this) clock_.set_policy(nullptr);
}

Time Pacer::wall() const {
    auto us = std::chrono::duration_cast<microseconds>(steady_clock::now() - origin_).count();
    return us > 0 ? Time(us) : 0;
}

// The wall clock moves on with simulated time, as if the skipped stretch had been waited.
void Pacer::forgive(Time target) {
    Time w = wall();
    if (target > w) origin_ -= microseconds(target - w);
}

Time Pacer::skip(Time now, Time target) {
    if (bridge_.wait(0)) {
        clock_.at(now, [this] { bridge_.deliver(); });
        return now;
    }
    forgive(target);
    return target;
}

Time Pacer::before_advance(Time now, Time target) {
    const Time lead = target - now > idle_step ? 0 : max_lead;
    // Between looks outside, a step that needs no sleep is taken at once.
    if (steady_clock::now() < next_look_ && !bridge_.has_output()) {
        bool holding = hold_ && hold_();
        if (holding) forgive(target);
        if (holding || target <= wall() + lead) return target;
    }
    for (;;) {
        next_look_ = steady_clock::now() + look_interval;
        if (service_) service_();
        if (hold_ && hold_()) return skip(now, target);
        Time w = wall();
        if (w > now + max_lag) {
            held_back_ += w - now - max_lag;
            origin_ += microseconds(w - now - max_lag);
            w = now + max_lag;
        }
        // The wall time at which the clock may reach the target.
        Time due = target > lead ? target - lead : 0;
        int64_t budget = due > w ? int64_t(std::min(due - w, max_sleep)) : 0;
        bool input = bridge_.wait(budget);
        w = std::clamp(wall(), now, target);
        if (input) {
            clock_.at(w, [this] { bridge_.deliver(); });
            return w;
        }
        if (w >= due) return target;
    }
}

} // namespace sim
