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
void Pacer::forgive(Time now, Time target) {
    if (target <= now) return;
    origin_ -= microseconds(target - now);
    clock_.skipped(target - now);
}

bool Pacer::at_rest() const {
    return clock_.idle() && !bridge_.has_output() && steady_clock::now() - bridge_.last_traffic() >= quiet_time;
}

Time Pacer::take_input(Time now, Time target) {
    if (!delivery_due_) {
        delivery_due_ = true;
        delivery_at_ = std::max(wall(), now);
        clock_.at(delivery_at_, [this] {
            delivery_due_ = false;
            bridge_.deliver();
        });
    }
    return std::min(delivery_at_, target);
}

Time Pacer::skip(Time now, Time target) {
    Time to = bridge_.wait(0) ? take_input(now, target) : target;
    forgive(now, to);
    return to;
}

Time Pacer::before_advance(Time now, Time target) {
    const Time lead = target - now > idle_step ? 0 : max_lead;
    // Between looks outside, a step that needs no sleep is taken at once.
    if (steady_clock::now() < next_look_ && !bridge_.has_output()) {
        bool holding = hold_ && hold_();
        if (holding) forgive(now, target);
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
        // The wall time at which the clock may reach the target: through work up to the lead
        // before it; at rest, a target the wall has passed at once and any other max_late
        // after it, so that the stretch up to there runs in one burst.
        const bool rest = at_rest();
        Time due = rest ? (target <= w ? target : target + max_late) : target > lead ? target - lead : 0;
        int64_t budget = due > w ? int64_t(std::min(due - w, max_sleep)) : 0;
        if (bridge_.wait(budget, rest && sockets_ ? sockets_() : std::vector<int>{})) return take_input(now, target);
        if (wall() >= due) return target;
    }
}

} // namespace sim
