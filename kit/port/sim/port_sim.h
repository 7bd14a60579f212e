// The kit's port on the simulated chip: what a simulated driver needs beyond port.h.
#pragma once

#include <functional>

namespace kit_sim {

// Runs fn as interrupt-context work (the USB controller's interrupt, say). Must be called
// from a simulator event, never while the firmware holds the kernel lock.
void isr(const std::function<void()> &fn);

} // namespace kit_sim
