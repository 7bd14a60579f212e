// SPDX-License-Identifier: Apache-2.0
// A POSIX system without a known device tree: boards are named with --port or H7BOOT_PORT.
#include "discovery.h"

#include <fmt/core.h>

namespace h7upload {

std::vector<FoundPort> find_ports(const std::filesystem::path &, UsbId) { return {}; }

std::string searched(const std::filesystem::path &, UsbId id) {
    return fmt::format("this build does not look for USB device {} on this system", to_string(id));
}

std::vector<std::string> serial_ports() { return {}; }

bool carries_usb(const std::string &) { return false; }

} // namespace h7upload
