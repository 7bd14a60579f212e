// SPDX-License-Identifier: Apache-2.0
// The firmware compiled for the host, as the master of the current chip: the host side of
// hw/mmio.h and hw/cortex.h comes here. Register accesses go to the bus, core operations to
// the core model (and into the bus trace), and this master takes the interrupts.
//
// Interrupts. After every register access and core operation, and after every clock event
// while the firmware waits, the master asks the NVIC for the line that may pre-empt now
// (Nvic::pending, with the core's PRIMASK and BASEPRI) and takes it: the line becomes
// active, the core's exception number 16 + line, and the firmware's handler runs nested on
// the firmware's own call stack, as an exception does on the chip; then the line completes
// and the next one may tail-chain. The handler is found through the vector table that the
// firmware installed (install_vectors; on the host that is the kit's handler table).
//
// Time. An access takes no simulated time. Time passes where the firmware waits (wait()) and
// where it polls: when the firmware reads a register again that it has read since its last
// write and whose model marked that read as waiting on the clock (Bus::read_waits: a flash
// status with BSY), the master first lets time pass to the next clock event, runs what is due
// then and takes its interrupts. A poll loop, over one status register or several, so costs
// one step per clock event and takes exactly the time until what it polls for happens:
// between events nothing it could observe changes.
//
// Resets. A system reset of the chip (Chip::system_reset) abandons the firmware where it is:
// the next access, core operation or wait throws SystemReset, which unwinds the firmware's
// frames (the firmware neither throws nor catches; its units are compiled with unwind
// tables as any host code) up to run(), which starts the firmware's reset code again. That
// code initialises the firmware's RAM (initialise_ram) as the chip's reset code does: its
// file-scope state comes back to its reset values while the process, and with it the chip's
// SRAM and backup domain, stays. A power cut is still a new process.
//
// The firmware's file-scope state exists once in the process, so its master does too: these
// are free functions, serving whichever chip is current.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/chip/chip.h"

namespace sim::host_firmware {

uint32_t read(uint32_t addr, unsigned size);
void write(uint32_t addr, uint32_t value, unsigned size);

// Core operations, by their instruction names: barriers (traced only), PRIMASK through
// cpsid/cpsie, the special registers through msr/mrs. Lowering a mask takes what it unmasks.
void barrier(const char *name);
void set_primask(bool on);
void set_basepri(uint32_t v);
void set_msp(uint32_t v);
void set_psp(uint32_t v);
void set_control(uint32_t v);
const Core &core();

// The firmware idles until done() holds; clock events and interrupts run meanwhile.
void wait(const std::function<bool()> &done);

// The branch out of the firmware: sp to the stack in use and to MSP, then the branch. Ends
// the firmware's run with the hand-off record (Core::on_handoff); does not return.
[[noreturn]] void branch_out(uint32_t sp, uint32_t entry);

// Runs `entry`, the firmware's reset code, on the current chip, and again after every system
// reset of the chip; returns when `entry` returns.
void run(const std::function<void()> &entry);
// Thrown where the firmware runs again after a system reset, caught by run().
struct SystemReset {};
// Throws SystemReset if the chip was reset since the firmware last started: for a master that
// holds the firmware's thread outside an access (parked after the hand-off, or waiting for
// its turn).
void restart_if_reset();

// The firmware's RAM initialisation on the host. Its data and zero-initialised sections are
// gathered by the link (kit/port/sim/firmware_ram.ld); the first call keeps them as the
// process started with them, and every later call puts them back so.
void initialise_ram();

// The firmware's vectors: taking interrupt line n calls entry(n).
using VectorEntry = void (*)(unsigned line);
void install_vectors(VectorEntry entry);

} // namespace sim::host_firmware
