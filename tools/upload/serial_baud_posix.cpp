// SPDX-License-Identifier: Apache-2.0
// A POSIX system without a way to set other rates: only termios's own constants.
#include "serial_baud.h"

namespace h7upload {

bool set_any_baud(int, uint32_t) { return false; }

} // namespace h7upload
