// SPDX-License-Identifier: Apache-2.0
// The command line of h7boot-sim: one power-on of the simulated board.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip/clock.h"

// real: paced to the wall clock; fast: paced, but skipping ahead while the chip alone holds
// the firmware up; virtual: as fast as the simulation runs, for scripted runs.
enum class TimeMode { real, fast, virtual_time };

struct SimOptions {
    std::string flash_file; // empty: flash in memory, erased
    std::string links_dir;  // empty: no links
    uint32_t bkp0 = 0;
    uint32_t rsr = 0;
    bool rtc_clock = false;
    uint32_t idcode = 0;
    std::array<uint8_t, 12> uid{};
    bool usb_host = true;
    TimeMode time = TimeMode::real;
    std::string usbip_address; // empty: no USB/IP server
    uint16_t usbip_port = 0;
    std::optional<sim::Time> stop_after;
    std::string usb_pcap;
    bool trace_leds = false, trace_flash = false, trace_ports = false, trace_bytes = false;
    std::string vcd_file;
    std::optional<uint64_t> cut_after_flash_ops;
    std::string firmware; // empty: the firmware built for the host runs
    bool run_app = false;
    std::string gdb_address; // empty: no GDB server
    uint16_t gdb_port = 0;
    bool gdb_wait = true; // halted at the reset vector until the debugger lets the core go
    bool ignore_unmodelled = false;
    std::string app; // empty: the application area as the flash holds it
    // --console PORT[=FILE]: what the board sends on a port, as text; no file: standard output.
    struct Console {
        unsigned port; // in port_names' order
        std::string file;
    };
    std::vector<Console> consoles;
    std::string expect; // a POSIX extended regular expression; empty: none
    std::optional<sim::Time> expect_timeout;
    bool semihosting = false;
};

// Parses the command line. --help prints the usage and exits 0; a usage error prints a
// message on standard error and exits 2.
SimOptions parse_options(int argc, char **argv);

// 24 hex digits: the 12 bytes in ascending address order.
std::optional<std::array<uint8_t, 12>> parse_uid(const std::string &text);
std::string format_uid(const std::array<uint8_t, 12> &uid);
// "[ADDR:]PORT": an IPv4 address or an IPv6 one in brackets (127.0.0.1 when left out), and a
// port from 0 (any free one) to 65535.
std::optional<std::pair<std::string, uint16_t>> parse_listen(const std::string &text);
