/*
 * Runs a raised line or work item at once or parks it; drain() delivers what was parked once no
 * handler is active and no mask is held.
 */
#include "sim/irq.h"

namespace sim {

void Irq::raise(unsigned line) {
    // Raised while masked or from inside a handler, a line pends: the models' handlers do
    // not nest.
    if (masked_ > 0 || active_ > 0) {
        // A set, so a line raised twice before it runs is handled once.
        pending_.insert(line);
        return;
    }
    run(line);
}

void Irq::run_or_pend(std::function<void()> work) {
    if (masked_ > 0) {
        pending_work_.push_back(std::move(work));
        return;
    }
    ++active_;
    work();
    --active_;
    drain();
}

void Irq::run(unsigned line) {
    auto it = handlers_.find(line);
    if (it != handlers_.end()) {
        ++active_;
        it->second();
        --active_;
    }
    drain();
}

void Irq::drain() {
    while (active_ == 0 && masked_ == 0) {
        if (!pending_work_.empty()) {
            auto work = std::move(pending_work_.front());
            // Removed before it runs: run_or_pend() drains again and would find it still queued.
            pending_work_.erase(pending_work_.begin());
            run_or_pend(std::move(work));
        } else if (!pending_.empty()) {
            // Lowest line number first, once no work is queued.
            unsigned next = *pending_.begin();
            pending_.erase(pending_.begin());
            run(next);
        } else {
            return;
        }
    }
}

void Irq::unmask() {
    // Masks nest: after two mask() calls, the first unmask() leaves 1 and drain() runs nothing.
    if (masked_ > 0) --masked_;
    drain();
}

} // namespace sim
