// SPDX-License-Identifier: Apache-2.0
// Semihosting on the emulated core: the debugger's console and exit as Arm defines them, a
// BKPT 0xAB with the operation in r0 and its parameter (a value, or a block's address) in r1.
// Served: SYS_WRITEC (the character at r1), SYS_WRITE0 (the string at r1), SYS_WRITE
// ({handle, data, length} at r1; every handle is the console, and r0 = 0: nothing left
// unwritten), SYS_EXIT (r1 the reason: ADP_Stopped_ApplicationExit is status 0, any other 1)
// and SYS_EXIT_EXTENDED ({reason, subcode} at r1: an application exit's subcode is the
// status). Any other operation, or a block the core cannot read, returns -1 in r0. Another
// BKPT stays what it was (a fault, without a debugger).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/chip/master/emulated_m7.h"

namespace sim {

class Semihosting {
  public:
    // Takes the core's breakpoints (EmulatedM7::on_breakpoint) from now on.
    explicit Semihosting(EmulatedM7 &cpu);
    ~Semihosting();

    std::function<void(const std::string &text)> on_output;
    // The core runs on after it unless the callee stops it.
    std::function<void(int status)> on_exit;

  private:
    bool call(uint32_t pc);
    // r0 for the calls that return a value.
    uint32_t serve(uint32_t op, uint32_t arg);
    bool read_words(uint32_t addr, uint32_t *to, unsigned n);
    void output(const std::string &text);

    EmulatedM7 &cpu_;
};

} // namespace sim
