// Interrupt lines from the peripheral models to whoever handles them (the kit's port).
// A raised line runs its handler at once unless interrupts are masked; then it stays
// pending and runs when they are unmasked, as on the NVIC.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace sim {

class Irq {
  public:
    using Handler = std::function<void()>;
    void set_handler(unsigned line, Handler h) { handlers_[line] = std::move(h); }
    void raise(unsigned line);
    // Interrupt work with no line of its own (a transaction-level controller): runs now,
    // or when interrupts are next unmasked.
    void run_or_pend(std::function<void()> work);
    // Masking as PRIMASK or the kernel lock does; unmasking runs what is pending.
    void mask() { ++masked_; }
    void unmask();
    bool masked() const { return masked_ > 0; }

  private:
    void run(unsigned line);
    void drain();
    std::map<unsigned, Handler> handlers_;
    std::set<unsigned> pending_;
    std::vector<std::function<void()>> pending_work_;
    int masked_ = 0;
    int active_ = 0;
};

} // namespace sim
