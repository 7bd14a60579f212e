// SPDX-License-Identifier: Apache-2.0
// A file-system root with the sysfs and /dev entries that Linux makes for serial ports, for
// the uploader's board discovery: USB CDC-ACM terminals (as the board's), a USB-serial
// adapter's terminal one level further down, a platform UART and a virtual terminal.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "discovery.h"

namespace h7test {

class FakeRoot {
  public:
    FakeRoot() {
        std::string t = (std::filesystem::temp_directory_path() / "h7root-XXXXXX").string();
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        root_ = t;
        std::filesystem::create_directories(root_ / "sys/class/tty");
        std::filesystem::create_directories(root_ / "dev/serial/by-id");
        add_tty("devices/virtual/tty/tty0", "tty0", ""); // no device behind it
        add_tty("devices/platform/serial8250/tty/ttyS0", "ttyS0", "../../../serial8250");
    }
    ~FakeRoot() { std::filesystem::remove_all(root_); }
    const std::filesystem::path &path() const { return root_; }

    // A USB device on port `usb_port` of the first bus with one terminal. A CDC-ACM
    // terminal (ttyACM*) hangs off the device's interface, a USB-serial adapter's (ttyUSB*)
    // off a port device below the interface. Its /dev node is a link to `node`, or a plain
    // file when `node` is empty, with a /dev/serial/by-id link to it.
    void add_usb(int usb_port, const std::string &tty, h7upload::UsbId id, const std::string &serial,
                 const std::string &node = "") {
        std::string dev = fmt::format("devices/pci0000:00/0000:00:14.0/usb1/1-{}", usb_port);
        std::string iface = fmt::format("{}/1-{}:1.0", dev, usb_port);
        write(dev + "/idVendor", fmt::format("{:04x}\n", id.vendor));
        write(dev + "/idProduct", fmt::format("{:04x}\n", id.product));
        write(dev + "/serial", serial + "\n");
        write(dev + "/manufacturer", "Tarvane\n");
        write(dev + "/product", "Quillet4R-bdshot-BL\n");
        if (tty.rfind("ttyUSB", 0) == 0) {
            std::filesystem::create_directories(root_ / "sys" / iface / tty);
            add_tty(iface + "/" + tty + "/tty/" + tty, tty, "../../../" + tty);
        } else {
            add_tty(iface + "/tty/" + tty, tty, fmt::format("../../../1-{}:1.0", usb_port));
        }
        auto dev_node = root_ / "dev" / tty;
        if (node.empty()) write_at(dev_node, "");
        else std::filesystem::create_symlink(node, dev_node);
        std::filesystem::create_symlink("../../" + tty,
                                        root_ / "dev/serial/by-id" /
                                            fmt::format("usb-Tarvane_Quillet4R-bdshot-BL_{}-if00", serial));
    }

    // The terminal's /dev node goes, as when the device is unplugged.
    void unplug_node(const std::string &tty) { std::filesystem::remove(root_ / "dev" / tty); }

  private:
    void add_tty(const std::string &dir, const std::string &name, const std::string &device_link) {
        std::filesystem::create_directories(root_ / "sys" / dir);
        if (!device_link.empty()) {
            std::filesystem::create_directories((root_ / "sys" / dir / device_link).lexically_normal());
            std::filesystem::create_symlink(device_link, root_ / "sys" / dir / "device");
        }
        std::filesystem::create_symlink("../../" + dir, root_ / "sys/class/tty" / name);
    }
    void write(const std::string &rel, const std::string &text) { write_at(root_ / "sys" / rel, text); }
    static void write_at(const std::filesystem::path &p, const std::string &text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }

    std::filesystem::path root_;
};

} // namespace h7test
