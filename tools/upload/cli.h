// SPDX-License-Identifier: Apache-2.0
// The uploader's command line: its options and commands, their checks, its help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery.h"

namespace h7upload {

enum class Command { list, info, write, verify, read, erase, boot };

struct Options {
    Command command = Command::info;
    // Global options.
    std::vector<std::string> ports;
    uint32_t baud = 115200, set_baud = 0;
    size_t window = 0; // chunks in flight; 0: as many as the link allows
    std::optional<uint32_t> board_type;
    UsbId usb_id = board_usb_id();
    bool force = false, quiet = false, verbose = false, trace = false;
    bool usb = false;  // the port is a USB virtual serial port, whatever its driver
    bool json = false; // events as JSON lines on standard output
    double timeout_s = 10;
    std::optional<double> wait_s; // for a port to appear; --wait alone: --timeout
    bool reboot = false;          // ask the application for the bootloader first
    uint32_t app_baud = 115200;   // the application's UART rate, for --reboot
    std::string root = "/";       // of sys/ and dev/, for finding boards
    // The commands' own.
    std::string image, out;
    bool no_boot = false, read_back = false, each = false, all = false, probe = false, ports_only = false;
    uint32_t offset = 0;
    std::optional<uint32_t> length;
};

// Parses the command line into `o`. Returns the status to end with at once (0 after
// --help or --version; 2 after an error, said on standard error in one line), or nothing
// when the command is to run.
std::optional<int> parse_command_line(int argc, const char *const *argv, Options &o);

} // namespace h7upload
