// SPDX-License-Identifier: Apache-2.0
#include "options.h"

#include <CLI/CLI.hpp>
#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "sim/chip/models/misc.h"
#include "tools/common/number.h"

namespace {

std::string check_word(const std::string &s) {
    return h7tools::parse_number(s, UINT32_MAX) ? std::string() : "not a 32-bit word (0x and hex, or decimal): " + s;
}

std::string check_seconds(const std::string &s) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    bool ok = !s.empty() && *end == '\0' && std::isfinite(v) && v > 0 && v <= 1e9;
    return ok ? std::string() : "not a positive number of seconds: " + s;
}

std::string check_uid(const std::string &s) { return parse_uid(s) ? std::string() : "not 24 hex digits: " + s; }

std::string check_listen(const std::string &s) {
    return parse_listen(s) ? std::string() : "not [ADDR:]PORT with an IP address: " + s;
}

} // namespace

std::optional<std::array<uint8_t, 12>> parse_uid(const std::string &text) {
    if (text.size() != 24) return std::nullopt;
    std::array<uint8_t, 12> uid{};
    for (size_t i = 0; i < 12; ++i) {
        const char *p = text.data() + 2 * i;
        auto [ptr, ec] = std::from_chars(p, p + 2, uid[i], 16);
        if (ec != std::errc() || ptr != p + 2) return std::nullopt;
    }
    return uid;
}

std::string format_uid(const std::array<uint8_t, 12> &uid) {
    std::string s;
    char buf[3];
    for (uint8_t b : uid) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

std::optional<std::pair<std::string, uint16_t>> parse_listen(const std::string &text) {
    std::string address = "127.0.0.1", port = text;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.size() > 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        else if (address.find(':') != std::string::npos) return std::nullopt; // an IPv6 address needs its brackets
    }
    in6_addr any;
    if (inet_pton(AF_INET, address.c_str(), &any) != 1 && inet_pton(AF_INET6, address.c_str(), &any) != 1)
        return std::nullopt;
    uint16_t n = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) return std::nullopt;
    return std::pair{address, n};
}

SimOptions parse_options(int argc, char **argv) {
    SimOptions o;
    o.idcode = sim::Dbgmcu::default_idcode;
    o.uid = sim::UniqueId::default_uid;

    CLI::App app{"h7boot-sim: one power-on of the simulated board. Its four ports are "
                 "pseudo-terminals; events are printed on standard output, one a line."};
    std::string bkp0, rsr, idcode, uid, time_mode = "real", usbip, gdb_listen;
    std::vector<std::string> traces;
    double stop_after = 0;
    uint64_t cut_after = 0;
    bool no_usb_host = false;

    app.add_option("--flash", o.flash_file, "the 2 MiB flash as a raw file, created erased if missing")
        ->type_name("FILE");
    app.add_option("--links", o.links_dir, "make links usb, uart7, uart5, usart3 to the ports here")->type_name("DIR");
    app.add_option("--bkp0", bkp0, "RTC_BKP0R at power-on: the boot-request word")
        ->type_name("WORD")
        ->check(check_word, "");
    app.add_option("--rsr", rsr, "RCC_RSR at power-on: the reset flags")->type_name("WORD")->check(check_word, "");
    app.add_flag("--rtc-clock", o.rtc_clock, "an RTC clock source is selected at power-on");
    app.add_option("--idcode", idcode, "DBGMCU_IDCODE (default 0x20036450: STM32H743, rev V)")
        ->type_name("WORD")
        ->check(check_word, "");
    app.add_option("--uid", uid, "unique ID: 24 hex digits, bytes in ascending address order")
        ->type_name("HEX24")
        ->check(check_uid, "");
    auto *no_host = app.add_flag("--no-usb-host", no_usb_host, "no cable on the USB port");
    app.add_option("--time", time_mode,
                   "real (default): paced to the wall clock, at most 2 ms ahead of it; "
                   "fast: paced while the firmware waits for a host, skipping ahead at once "
                   "while the flash controller is busy or the USB port is detached; "
                   "virtual: as fast as it runs, for scripts")
        ->type_name("MODE")
        ->check(CLI::IsMember({"real", "fast", "virtual"}));
    app.add_option("--stop-after", stop_after, "end the run after this much simulated time")
        ->type_name("SECONDS")
        ->check(check_seconds, "");
    app.add_option("--usb-pcap", o.usb_pcap, "record every USB transfer as a usbmon pcap")->type_name("FILE");
    app.add_option("--usbip", usbip, "export the USB device over USB/IP (bus id 1-1) in place of the built-in host")
        ->type_name("[ADDR:]PORT")
        ->check(check_listen, "")
        ->excludes(no_host);
    app.add_option("--trace", traces,
                   "event lines to add: leds, flash, ports, bytes (host PORT XX.. and "
                   "board PORT XX..: what crosses each port)")
        ->type_name("KINDS")
        ->delimiter(',')
        ->check(CLI::IsMember({"leds", "flash", "ports", "bytes"}));
    app.add_option("--vcd", o.vcd_file,
                   "record the indicator pins, each UART's TX and RX line and the USB "
                   "pull-up as a value-change dump")
        ->type_name("FILE");
    app.add_option("--cut-after-flash-ops", cut_after, "power cut right after the Nth erase or flash-word program")
        ->type_name("N")
        ->check(CLI::Range(uint64_t(1), UINT64_MAX).description(""));

    auto *firmware = app.add_option("--firmware", o.firmware,
                                    "run this target image (ELF) on the emulated Cortex-M7 "
                                    "instead of the firmware built for the host")
                         ->type_name("FILE")
                         ->check(CLI::ExistingFile);
    app.add_flag("--run-app", o.run_app, "after the hand-off the emulated core runs the application on")
        ->needs(firmware);
    auto *gdb = app.add_option("--gdb", gdb_listen,
                               "a GDB remote server for the emulated core (loopback unless an "
                               "address is given); the core stands at the reset vector until "
                               "the debugger continues it. Debugger reads and writes of "
                               "device registers have the side effects of the core's own")
                    ->type_name("[ADDR:]PORT")
                    ->check(check_listen, "")
                    ->needs(firmware);
    bool no_wait = false;
    app.add_flag("--gdb-no-wait", no_wait,
                 "the core runs at once; a debugger that attaches halts it")
        ->needs(gdb);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "h7boot-sim: %s\nRun with --help for the options.\n", e.what());
        std::exit(2);
    }

    if (!bkp0.empty()) o.bkp0 = uint32_t(*h7tools::parse_number(bkp0));
    if (!rsr.empty()) o.rsr = uint32_t(*h7tools::parse_number(rsr));
    if (!idcode.empty()) o.idcode = uint32_t(*h7tools::parse_number(idcode));
    if (!uid.empty()) o.uid = *parse_uid(uid);
    o.usb_host = !no_usb_host;
    o.time = time_mode == "fast" ? TimeMode::fast : time_mode == "virtual" ? TimeMode::virtual_time : TimeMode::real;
    if (!usbip.empty()) std::tie(o.usbip_address, o.usbip_port) = *parse_listen(usbip);
    if (!gdb_listen.empty()) std::tie(o.gdb_address, o.gdb_port) = *parse_listen(gdb_listen);
    o.gdb_wait = !no_wait;
    if (app.count("--stop-after")) o.stop_after = sim::Time(std::llround(stop_after * 1e6));
    for (const auto &t : traces) {
        o.trace_leds |= t == "leds";
        o.trace_flash |= t == "flash";
        o.trace_ports |= t == "ports";
        o.trace_bytes |= t == "bytes";
    }
    if (app.count("--cut-after-flash-ops")) o.cut_after_flash_ops = cut_after;
    return o;
}
