// SPDX-License-Identifier: Apache-2.0
// The kit's start-up path from reset to main, and the board hooks it calls.
#pragma once

extern "C" void __early_init(void);
extern "C" void __late_init(void);

// Invalidates and switches on the instruction and data caches (the kit's, for both ports).
extern "C" void __cpu_init(void);

// Reset code: stacks, vector table, FPU and caches, then the board's early hook, RAM
// initialisation, the board's late hook and main. Does not return.
extern "C" [[noreturn]] void kit_reset(void);
