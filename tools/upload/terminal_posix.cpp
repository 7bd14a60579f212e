// SPDX-License-Identifier: Apache-2.0
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace h7upload {

// Asks the descriptor under the stream, not stdio.
bool is_terminal(std::FILE *f) { return isatty(fileno(f)); }

size_t terminal_width(std::FILE *f) {
    winsize w{};
    if (!is_terminal(f) || ioctl(fileno(f), TIOCGWINSZ, &w) != 0) return 0;
    return w.ws_col;
}

// POSIX stdio translates no line ends, so nothing needs switching.
void binary_output(std::FILE *) {}

} // namespace h7upload
