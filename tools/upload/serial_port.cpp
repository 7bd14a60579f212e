// SPDX-License-Identifier: Apache-2.0
// What every system's serial port shares: its clock, its failures, its write deadline.
#include "serial_port.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "error.h"

namespace h7upload {

void SerialPort::fail(const std::string &what) const {
    throw Error(Exit::port, fmt::format("port {}: {}", path_, what));
}

usec SerialPort::now() { return std::chrono::duration_cast<usec>(std::chrono::steady_clock::now().time_since_epoch()); }

usec write_limit(size_t bytes, uint32_t baud) {
    return usec(int64_t(bytes) * 10 * 1000000 / std::max<uint32_t>(baud, 1)) + usec(1000000);
}

} // namespace h7upload
