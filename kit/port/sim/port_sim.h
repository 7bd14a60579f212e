// The kit's port on the simulated chip: what a simulated driver needs beyond port.h.
#pragma once

#include <functional>

namespace kit_sim {

// Runs fn as interrupt-context work (the USB controller's interrupt, say), from a simulator
// event; while interrupts are masked it waits for the unmask.
void isr(const std::function<void()> &fn);

} // namespace kit_sim
