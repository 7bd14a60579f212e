// SPDX-License-Identifier: Apache-2.0
// The kit's port on the simulated chip, where the host master (sim/chip/master/host_firmware.h) runs the
// firmware: the lock is the core's BASEPRI as on the chip, waiting is the master's, and the
// master enters every interrupt line through the kit's dispatch.
#include <cstdio>
#include <cstdlib>

#include "hw/cortex.h"
#include "kit/kernel/irq.h"
#include "kit/port/port.h"
#include "sim/chip/master/host_firmware.h"

namespace {

// The firmware's vector table on the host, in place from the program's start as the one in
// flash is on the chip.
struct Vectors {
    Vectors() { sim::host_firmware::install_vectors(kit_irq_dispatch); }
} vectors;

} // namespace

void port_lock(void) { cortex_set_basepri(KIT_LOCK_PRIORITY); }
void port_unlock(void) { cortex_set_basepri(0); }

void port_wait(bool (*done)(void *), void *arg) {
    sim::host_firmware::wait([done, arg] { return done(arg); });
}

void port_kernel_start(void) { cortex_enable_irq(); }

void port_fatal(const char *what) {
    std::fprintf(stderr, "kit: %s\n", what);
    std::abort();
}
