// SPDX-License-Identifier: Apache-2.0
// Kept apart: the kernel's termios2 header clashes with the C library's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "sim/surroundings/pty_bridge.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace sim {

// On a pseudo-terminal's master side the terminal settings are those the program on the
// other side set; termios2 gives the rate as a number, standard or not.
PtyBridge::HostLine PtyBridge::read_host_line(int master) {
    struct termios2 t;
    if (ioctl(master, TCGETS2, &t) != 0) return {};
    HostLine h;
    h.baud = t.c_ospeed;
    h.check_parity = t.c_iflag & INPCK;
    h.ignore_errors = t.c_iflag & IGNPAR;
    h.mark_errors = t.c_iflag & PARMRK;
    return h;
}

} // namespace sim
