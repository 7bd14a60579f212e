// SPDX-License-Identifier: Apache-2.0
// The uploader's standard streams as the system has them: whether one is a terminal the
// display may redraw on, how wide it is, and binary output. One implementation file per
// system: terminal_posix.cpp, terminal_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

namespace h7upload {

// True for a terminal that takes the display's redraws (carriage returns and the ANSI
// cursor sequences; a Windows console is switched to them here).
bool is_terminal(std::FILE *f);
// The terminal's width in columns; 0 when `f` is not a terminal or does not say.
size_t terminal_width(std::FILE *f);
// Bytes written to `f` reach it unchanged (Windows: no CR before each LF).
void binary_output(std::FILE *f);

} // namespace h7upload
