/*
 * Holds simulated time to the wall clock: as the clock's policy, it delays each advance until the
 * wall reaches the target or the bridge has input.
 */
#include "sim/pacer.h"

#include <algorithm>

namespace sim {

using std::chrono::microseconds;
using std::chrono::steady_clock;

Pacer::Pacer(Clock &clock, PtyBridge &bridge, std::function<void()> service)
    : clock_(clock), bridge_(bridge), service_(std::move(service)),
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

Time Pacer::before_advance(Time now, Time target) {
    for (;;) {
        if (service_) service_();
        Time w = wall();
        if (w > now + max_lag) {
            // Lag beyond max_lag is forgiven by moving the origin, so the simulation does not race
            // to catch up.
            origin_ += microseconds(w - now - max_lag);
            w = now + max_lag;
        }
        int64_t budget = target > w ? int64_t(std::min(target - w, max_sleep)) : 0;
        bool input = bridge_.wait(budget);
        w = std::clamp(wall(), now, target);
        if (input) {
            // Delivery is an event at w, and returning w stops the advance there, before the
            // target.
            clock_.at(w, [this] { bridge_.deliver(); });
            return w;
        }
        if (w >= target) return target;
    }
}

} // namespace sim
