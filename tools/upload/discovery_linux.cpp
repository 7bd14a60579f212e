// SPDX-License-Identifier: Apache-2.0
// Linux: the boards' terminals as sysfs shows them, with their /dev/serial/by-id names.
#include "discovery.h"

#include <algorithm>
#include <fstream>

#include <fmt/core.h>

namespace h7upload {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, or "" when the device has none.
std::string attribute(const fs::path &dir, const char *name) {
    std::ifstream f(dir / name);
    std::string line;
    std::getline(f, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The USB device a terminal belongs to: the nearest ancestor of its device directory that
// carries idVendor (a CDC-ACM terminal hangs off an interface, a USB-serial adapter's one
// level further down).
std::optional<fs::path> usb_device_of(const fs::path &tty_entry, const fs::path &sys) {
    std::error_code ec;
    auto dir = fs::canonical(tty_entry / "device", ec);
    if (ec) return std::nullopt; // a virtual terminal: no device
    for (; dir != sys && dir.has_relative_path() && dir != dir.parent_path(); dir = dir.parent_path())
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) return dir;
    return std::nullopt;
}

fs::path by_id_link(const fs::path &root, const fs::path &device) {
    std::error_code ec;
    auto target = fs::canonical(device, ec);
    if (ec) return {};
    for (auto &e : fs::directory_iterator(root / "dev/serial/by-id", ec)) {
        std::error_code ec2;
        if (e.is_symlink(ec2) && fs::canonical(e.path(), ec2) == target) return e.path();
    }
    return {};
}

} // namespace

std::vector<FoundPort> find_ports(const fs::path &root, UsbId id) {
    const fs::path sys = root / "sys";
    std::vector<FoundPort> found;
    std::error_code ec;
    const fs::path sys_dir = fs::canonical(sys, ec);
    for (auto &entry : fs::directory_iterator(sys / "class/tty", ec)) {
        auto usb = usb_device_of(entry.path(), sys_dir);
        if (!usb) continue;
        auto vendor = parse_hex16(attribute(*usb, "idVendor")), product = parse_hex16(attribute(*usb, "idProduct"));
        if (!vendor || !product || UsbId{*vendor, *product} != id) continue;
        FoundPort p;
        p.device = root / "dev" / entry.path().filename();
        p.by_id = by_id_link(root, p.device);
        p.id = id;
        p.serial = attribute(*usb, "serial");
        p.manufacturer = attribute(*usb, "manufacturer");
        p.product = attribute(*usb, "product");
        found.push_back(std::move(p));
    }
    std::sort(found.begin(), found.end(), [](auto &a, auto &b) { return a.device < b.device; });
    return found;
}

std::string searched(const fs::path &root, UsbId id) {
    return fmt::format("no USB device {} has a serial port in {}", to_string(id), (root / "sys/class/tty").string());
}

std::vector<std::string> serial_ports() { return {}; }

bool carries_usb(const std::string &port) {
    std::error_code ec;
    auto dev = fs::canonical(port, ec);
    if (ec) return false;
    auto target = fs::read_symlink(fs::path("/sys/class/tty") / dev.filename() / "device" / "driver", ec);
    return !ec && target.filename() == "cdc_acm";
}

} // namespace h7upload
