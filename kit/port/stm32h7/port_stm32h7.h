// SPDX-License-Identifier: Apache-2.0
// Between the parts of the kit's port on the STM32H743 (port internal).
#pragma once

// Exceptions 0 to 15 are the system's (Armv7-M): interrupt line n is exception 16 + n.
constexpr unsigned PORT_SYSTEM_EXCEPTIONS = 16;

extern "C" {
// After the reset code: caches, the board's hooks, RAM, the static constructors.
void kit_start(void);
// Every interrupt line's vector: runs the handler the kit has for the active line.
void port_line_vector(void);
// The one handler of every exception the kit does not serve, and where a returning main
// ends: stops the core (port_fatal).
[[noreturn]] void kit_halt(void);
}
