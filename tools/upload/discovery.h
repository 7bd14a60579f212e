// SPDX-License-Identifier: Apache-2.0
// Finding boards without being told their port: the serial ports of USB devices with the
// board's vendor and product IDs, as Linux shows them in sysfs and /dev/serial/by-id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace h7upload {

struct UsbId {
    uint16_t vendor = 0, product = 0;
    bool operator==(const UsbId &) const = default;
};

// The IDs the firmware of this tree enumerates with (its per-board settings).
UsbId board_usb_id();
// "VID:PID" in hexadecimal, as lsusb prints it ("1209:0001").
std::optional<UsbId> parse_usb_id(std::string_view text);
std::string to_string(UsbId id);

struct FoundPort {
    std::filesystem::path device; // the terminal, e.g. /dev/ttyACM0
    std::filesystem::path by_id;  // its /dev/serial/by-id link, if there is one
    UsbId id;
    // The USB device's strings; the serial string is the board's unique ID.
    std::string serial, manufacturer, product;
};

// The terminals of USB devices with `id`, in the order of their names. `root` is the
// file-system root that holds sys/ and dev/ ("/" on a running system; a fixture tree in
// tests).
std::vector<FoundPort> find_ports(const std::filesystem::path &root, UsbId id);

// What find_ports searched, for the line that says nothing was found.
std::string searched(const std::filesystem::path &root, UsbId id);

} // namespace h7upload
