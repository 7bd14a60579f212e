// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/clock.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

// Keeps simulated time and runs callbacks in order of due time. The queue is keyed by time and id,
// and an index from id to time lets cancel() find an entry; both change together. wait() moves
// time for the firmware, asking the policy first, and run_until() moves it for the host.
Clock::EventId Clock::at(Time t, std::function<void()> fn) {
    EventId id = next_id_++;
    insert(id, t, std::move(fn));
    return id;
}

Clock::EventId Clock::paced(Time t, std::function<void()> fn) {
    EventId id = next_id_++;
    insert_paced(id, t, std::move(fn));
    return id;
}

void Clock::insert(EventId id, Time t, std::function<void()> fn) {
    // A time already past becomes now, so the clock never runs backwards.
    if (t < now_) t = now_;
    queue_.emplace(std::make_pair(t, id), std::move(fn));
    index_.emplace(id, t);
}

// Put off under the same id, so a cancel still finds it.
void Clock::insert_paced(EventId id, Time t, std::function<void()> fn) {
    insert(id, t, [this, id, mark = skipped_, fn = std::move(fn)]() mutable {
        // Scheduled for 100 with 50 skipped meanwhile, the event comes up at 100 and is put off to
        // 150, with a new mark for further skips.
        if (Time late = skipped_ - mark) insert_paced(id, now_ + late, std::move(fn));
        else fn();
    });
}

void Clock::cancel(EventId id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase({it->second, id});
    index_.erase(it);
}

std::optional<Time> Clock::next_event() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
}

bool Clock::run_next_due(Time limit) {
    if (queue_.empty() || queue_.begin()->first.first > limit) return false;
    // Taken out before it runs, so the callback may freely schedule or cancel, even its own id.
    auto node = queue_.extract(queue_.begin());
    index_.erase(node.key().second);
    now_ = node.key().first;
    node.mapped()();
    ++events_run_;
    if (policy_) policy_->after_event(now_);
    return true;
}

bool Clock::wait(Time deadline, const std::function<bool()> &done) {
    ++waits_;
    for (;;) {
        if (done && done()) return true;
        if (now_ >= deadline) return false;
        Time target = deadline;
        if (auto n = next_event(); n && *n < target) target = *n;
        if (policy_) {
            // The policy may hand control to the host, which can schedule earlier events.
            target = policy_->before_advance(now_, target);
            if (done && done()) return true;
            if (auto n = next_event(); n && *n < target) target = *n;
            if (target > deadline) target = deadline;
        } else if (target == forever) {
            std::fprintf(stderr, "sim: the firmware waits for ever and nothing can wake it\n");
            std::abort();
        }
        if (target > now_) now_ = target;
        while (run_next_due(now_)) {
            if (done && done()) return true;
        }
    }
}

void Clock::run_until(Time t) {
    // Events that these callbacks schedule up to t run in the same loop.
    while (run_next_due(t)) {
    }
    if (t > now_) now_ = t;
}

} // namespace sim
