// SPDX-License-Identifier: Apache-2.0
// macOS: any rate through IOSSIOSPEED, applied after tcsetattr (which would reset it).
#include "serial_baud.h"

#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>

namespace h7upload {

bool set_any_baud(int fd, uint32_t baud) {
    speed_t speed = baud;
    return ioctl(fd, IOSSIOSPEED, &speed) == 0;
}

} // namespace h7upload
