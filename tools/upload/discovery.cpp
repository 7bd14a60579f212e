// SPDX-License-Identifier: Apache-2.0
#include "discovery.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include <fmt/core.h>

#include "board/board_config.h"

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

// An attribute the device lacks arrives here as "" and gives nullopt. from_chars takes no "0x" and
// reports overflow, but it stops quietly at the first odd character, so the end is compared as
// well: "12g4" is refused. The length limit also turns away "01209", whose value would fit in 16
// bits.
std::optional<uint16_t> hex16(std::string_view s) {
    uint16_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.size() > 4) return std::nullopt;
    return v;
}

// The USB device a terminal belongs to: the nearest ancestor of its device directory that
// carries idVendor (a CDC-ACM terminal hangs off an interface, a USB-serial adapter's one
// level further down).
std::optional<fs::path> usb_device_of(const fs::path &tty_entry, const fs::path &sys) {
    std::error_code ec;
    auto dir = fs::canonical(tty_entry / "device", ec);
    if (ec) return std::nullopt; // a virtual terminal: no device
    // Both paths must be canonical for the comparison with sys to stop the climb, which is why
    // find_ports resolves sys first. If that failed and sys is empty, the climb still ends at the
    // file-system root, which has no relative part.
    for (; dir != sys && dir.has_relative_path() && dir != dir.parent_path(); dir = dir.parent_path())
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) return dir;
    return std::nullopt;
}

fs::path by_id_link(const fs::path &root, const fs::path &device) {
    std::error_code ec;
    auto target = fs::canonical(device, ec);
    if (ec) return {};
    // A missing by-id directory only sets ec and yields no entries, so the port is reported
    // without a link. A dangling link resolves to an empty path, which cannot equal the target.
    for (auto &e : fs::directory_iterator(root / "dev/serial/by-id", ec)) {
        std::error_code ec2;
        if (e.is_symlink(ec2) && fs::canonical(e.path(), ec2) == target) return e.path();
    }
    return {};
}

} // namespace

UsbId board_usb_id() { return {BOARD_USB_VENDOR_ID, BOARD_USB_PRODUCT_ID}; }

std::optional<UsbId> parse_usb_id(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // "1209:0001" splits into "1209" and "0001". A second colon stays in the right-hand part,
    // where hex16 refuses it.
    auto v = hex16(text.substr(0, colon)), p = hex16(text.substr(colon + 1));
    if (!v || !p) return std::nullopt;
    return UsbId{*v, *p};
}

std::string to_string(UsbId id) { return fmt::format("{:04x}:{:04x}", id.vendor, id.product); }

std::vector<FoundPort> find_ports(const fs::path &root, UsbId id) {
    const fs::path sys = root / "sys";
    std::vector<FoundPort> found;
    std::error_code ec;
    const fs::path sys_dir = fs::canonical(sys, ec);
    for (auto &entry : fs::directory_iterator(sys / "class/tty", ec)) {
        auto usb = usb_device_of(entry.path(), sys_dir);
        if (!usb) continue;
        auto vendor = hex16(attribute(*usb, "idVendor")), product = hex16(attribute(*usb, "idProduct"));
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
    // Directory order is unspecified, so sorting makes the result repeatable. Paths compare as
    // text: ttyACM10 comes before ttyACM2.
    std::sort(found.begin(), found.end(), [](auto &a, auto &b) { return a.device < b.device; });
    return found;
}

std::string searched(const fs::path &root, UsbId id) {
    return fmt::format("no USB device {} has a serial port in {}", to_string(id), (root / "sys/class/tty").string());
}

} // namespace h7upload
