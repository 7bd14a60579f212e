// SPDX-License-Identifier: Apache-2.0
// Finding boards without being told their port: the serial ports of USB devices with the
// board's vendor and product IDs. One implementation file per system: sysfs and
// /dev/serial/by-id on Linux (discovery_linux.cpp), SetupAPI and the registry on Windows
// (discovery_windows.cpp), none on other POSIX systems (discovery_posix.cpp), where a board
// is named with --port or H7BOOT_PORT.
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
// One to four hexadecimal digits, as USB IDs are written.
std::optional<uint16_t> parse_hex16(std::string_view s);

struct FoundPort {
    std::filesystem::path device; // the port to open: /dev/ttyACM0, COM3
    std::filesystem::path by_id;  // its /dev/serial/by-id link, if there is one
    UsbId id;
    // The USB device's strings; the serial string is the board's unique ID.
    std::string serial, manufacturer, product;
};

// The serial ports of USB devices with `id`, in the order of their names. `root` is the
// file-system root that holds sys/ and dev/ ("/" on a running system; a fixture tree in
// tests); systems without such a tree ignore it.
std::vector<FoundPort> find_ports(const std::filesystem::path &root, UsbId id);

// What find_ports searched, for the line that says nothing was found.
std::string searched(const std::filesystem::path &root, UsbId id);

// Every serial port the system lists, whatever is behind it (Windows: the registry's
// SERIALCOMM key), for `list`; empty where the system keeps no such list.
std::vector<std::string> serial_ports();

// Whether the system knows `port` as a USB CDC device's (Linux: the cdc_acm driver;
// Windows: usbser), whose transfers are checked and retried.
bool carries_usb(const std::string &port);

// A Windows device instance ID of a USB device or of one of its interfaces:
// USB\VID_1209&PID_0001\1FA033000D51363438393230, USB\VID_1209&PID_0001&MI_00\6&2C1D0E4F&0&0000.
struct InstanceId {
    UsbId id;
    // The device's serial string; empty when Windows made the last part up (it holds an
    // '&') or the ID is an interface's (then the parent device's ID has it).
    std::string serial;
    // An interface of a composite device (its &MI_nn).
    bool composite = false;
};
// Nothing for IDs of other buses (FTDIBUS\..., ACPI\PNP0501\1) or ones that are not of
// this shape.
std::optional<InstanceId> parse_instance_id(std::string_view text);

} // namespace h7upload
