// Between the parts of the kit's port on the STM32H743 (port internal).
#pragma once

// The chip's interrupt lines, 0 to 149 (exceptions 16 to 165).
constexpr unsigned chip_irq_lines = 150;

extern "C" {
// After the reset code: caches, the board's hooks, RAM, the static constructors.
void kit_start(void);
// Every interrupt line's vector: runs the handler attached to the active line.
void port_line_vector(void);
// The one handler of every exception the kit does not serve, and where a returning main
// ends: stops the core (port_fatal).
[[noreturn]] void kit_halt(void);
}
