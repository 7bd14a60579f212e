#include "sim/irq.h"

namespace sim {

void Irq::raise(unsigned line) {
    // A handler that raises its own line again (or a nested one) pends it: handlers on
    // this chip do not nest for the models' lines.
    if (masked_ > 0 || active_ > 0) {
        pending_.insert(line);
        return;
    }
    run(line);
}

void Irq::run(unsigned line) {
    auto it = handlers_.find(line);
    if (it == handlers_.end()) return;
    ++active_;
    it->second();
    --active_;
    while (active_ == 0 && masked_ == 0 && !pending_.empty()) {
        unsigned next = *pending_.begin();
        pending_.erase(pending_.begin());
        run(next);
    }
}

void Irq::unmask() {
    if (masked_ > 0) --masked_;
    while (masked_ == 0 && active_ == 0 && !pending_.empty()) {
        unsigned next = *pending_.begin();
        pending_.erase(pending_.begin());
        run(next);
    }
}

} // namespace sim
