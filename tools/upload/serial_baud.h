// SPDX-License-Identifier: Apache-2.0
// Line rates that termios has no constant for, one file per system: termios2 on Linux
// (serial_baud_linux.cpp), IOSSIOSPEED on macOS (serial_baud_macos.cpp), none elsewhere
// (serial_baud_posix.cpp).
#pragma once

#include <cstdint>

namespace h7upload {

// Applies `baud` to the open terminal `fd` after its other settings; false if the system or
// the driver refuses it.
bool set_any_baud(int fd, uint32_t baud);

} // namespace h7upload
