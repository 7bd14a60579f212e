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
#include "console.h"
#include "help.h"
#include "tools/common/number.h"
#include "watchers.h"

namespace {

// Turns the command line into a SimOptions. CLI11 runs the check functions while it parses; an
// empty result accepts the text and anything else is the complaint. The checks use the same
// parsers as the conversions after app.parse(), which is why those dereference their results
// without a test. What the parser cannot express, such as a port named twice, is tested last. A
// bad command line ends the process in usage_error(), so parse_options returns only when the
// options agree with each other.
std::string check_word(const std::string &s) {
    return h7tools::parse_number(s, UINT32_MAX) ? std::string() : "not a 32-bit word (0x and hex, or decimal): " + s;
}

std::string check_seconds(const std::string &s) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so "5s" leaves end on the s and is
    // refused. The limit of 1e9 seconds keeps the later conversion to microseconds at 1e15 or
    // less, well within the range of llround's result.
    bool ok = !s.empty() && *end == '\0' && std::isfinite(v) && v > 0 && v <= 1e9;
    return ok ? std::string() : "not a positive number of seconds: " + s;
}

std::string check_uid(const std::string &s) { return parse_uid(s) ? std::string() : "not 24 hex digits: " + s; }

std::string check_listen(const std::string &s) {
    return parse_listen(s) ? std::string() : "not [ADDR:]PORT with an IP address: " + s;
}

// "PORT" or "PORT=FILE".
std::optional<std::pair<unsigned, std::string>> parse_console(const std::string &s) {
    size_t eq = s.find('=');
    // Only the first = divides the text, so "usb=a=b" names the file "a=b". Without one, substr
    // takes the whole text as the port's name.
    std::string name = s.substr(0, eq), file = eq == std::string::npos ? "" : s.substr(eq + 1);
    // "usb=" is refused, since an empty file name already stands for standard output in the
    // result.
    if (eq != std::string::npos && file.empty()) return std::nullopt;
    for (unsigned p = 0; p < port_names.size(); ++p)
        if (name == port_names[p]) return std::pair{p, file};
    return std::nullopt;
}

std::string check_console(const std::string &s) {
    return parse_console(s) ? std::string() : "not PORT[=FILE] with a port usb, uart7, uart5 or usart3: " + s;
}

std::string check_regex(const std::string &s) {
    try {
        // The pattern is compiled only to learn whether it can be; SimOptions keeps the text.
        Pattern p(s);
        return {};
    } catch (const std::invalid_argument &e) {
        return "not a regular expression: " + s + " (" + e.what() + ")";
    }
}

[[noreturn]] void usage_error(const std::string &what) {
    std::fprintf(stderr, "h7boot-sim: %s\nRun with --help for the options.\n", what.c_str());
    // The same number as BoardSession::usage and as the bad command line in the help's footer;
    // keep the three in step.
    std::exit(2);
}

} // namespace

// Takes the digits in pairs, the first pair into byte 0: text that begins "0A1B" gives 0x0A, then
// 0x1B. Upper and lower case are both read.
std::optional<std::array<uint8_t, 12>> parse_uid(const std::string &text) {
    // The exact length also keeps p + 2 within the text for all 12 bytes.
    if (text.size() != 24) return std::nullopt;
    std::array<uint8_t, 12> uid{};
    for (size_t i = 0; i < 12; ++i) {
        const char *p = text.data() + 2 * i;
        auto [ptr, ec] = std::from_chars(p, p + 2, uid[i], 16);
        // from_chars succeeds after a single good digit, so the end pointer has to be tested too:
        // "1G" stops one character early and is refused. In base 16 it takes no 0x prefix, and
        // "0x" fails the same way.
        if (ec != std::errc() || ptr != p + 2) return std::nullopt;
    }
    return uid;
}

// The reverse of parse_uid, in upper case; the buffer holds two digits and the terminator.
std::string format_uid(const std::array<uint8_t, 12> &uid) {
    std::string s;
    char buf[3];
    for (uint8_t b : uid) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

// A port alone listens on loopback. The address is returned without its brackets, so "[::1]:3333"
// gives "::1" and 3333.
std::optional<std::pair<std::string, uint16_t>> parse_listen(const std::string &text) {
    std::string address = "127.0.0.1", port = text;
    // The last colon divides address from port, because an IPv6 address has colons of its own.
    // "::1:3333" leaves "::1" without brackets and is refused rather than guessed at.
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.size() > 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        else if (address.find(':') != std::string::npos) return std::nullopt; // an IPv6 address needs its brackets
    }
    // Only room for inet_pton to write in: an in6_addr is large enough for either family, and the
    // bytes are not used. inet_pton reads numeric addresses only, so a host name is refused, and
    // so is the empty address of ":3333".
    in6_addr any;
    if (inet_pton(AF_INET, address.c_str(), &any) != 1 && inet_pton(AF_INET6, address.c_str(), &any) != 1)
        return std::nullopt;
    uint16_t n = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The 16-bit target makes from_chars report 65536 as out of range; the end pointer catches
    // trailing text such as "3333x". Port 0 passes.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) return std::nullopt;
    return std::pair{address, n};
}

// Options either write straight into o or go to a local that is converted after the parse. The
// locals must outlive app.parse(), since CLI11 keeps references to them.
SimOptions parse_options(int argc, char **argv) {
    SimOptions o;
    // These defaults go in before the parse; the conversions below replace them only when the
    // option was given.
    o.idcode = sim::Dbgmcu::default_idcode;
    o.uid = sim::UniqueId::default_uid;

    CLI::App app{"h7boot-sim: one power-on of the simulated board. Its four ports are "
                 "pseudo-terminals; events are printed on standard output, one a line."};
    app.formatter(help_formatter());
    app.footer(exit_statuses);
    app.set_version_flag("-V,--version", "h7boot-sim " H7_VERSION, "print the version and exit");
    std::string bkp0, rsr, idcode, uid, time_mode = "real", usbip, gdb_listen;
    std::vector<std::string> traces, consoles;
    std::string unmodelled = "fault";
    double expect_timeout = 0;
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
    // The returned pointer is kept so that --usbip can exclude this flag: one takes the cable
    // away, the other exports the device that would be on it.
    auto *no_host = app.add_flag("--no-usb-host", no_usb_host, "no cable on the USB port");
    app.add_option("--time", time_mode,
                   "real (default): paced to the wall clock, at most 2 ms ahead of it; "
                   "fast: paced while the firmware waits for a host, skipping ahead at once "
                   "while the flash controller is busy or the USB port is detached; "
                   "virtual: as fast as it runs, for scripts")
        ->type_name("MODE")
        ->check(CLI::IsMember({"real", "fast", "virtual"}).description(""));
    app.add_option("--stop-after", stop_after, "end the run after this much simulated time")
        ->type_name("SECONDS")
        ->check(check_seconds, "");
    app.add_option("--usb-pcap", o.usb_pcap, "record every USB transfer as a usbmon pcap")->type_name("FILE");
    app.add_option("--usbip", usbip, "export the USB device over USB/IP (bus id 1-1) in place of the built-in host")
        ->type_name("[ADDR:]PORT")
        ->check(check_listen, "")
        ->excludes(no_host);
    // The delimiter splits a value before the check, so "leds,flash" is tested as two kinds. The
    // option may also be repeated, and the kinds add up.
    app.add_option("--trace", traces,
                   "event lines to add: leds, flash, ports, bytes (host PORT XX.. and "
                   "board PORT XX..: what crosses each port)")
        ->type_name("KINDS")
        ->delimiter(',')
        ->check(CLI::IsMember({"leds", "flash", "ports", "bytes"}).description(""));
    app.add_option("--vcd", o.vcd_file,
                   "record the indicator pins, each UART's TX and RX line and the USB "
                   "pull-up as a value-change dump")
        ->type_name("FILE");
    // The count starts at 1; 0 is refused, as there is no operation for the cut to follow.
    app.add_option("--cut-after-flash-ops", cut_after, "power cut right after the Nth erase or flash-word program")
        ->type_name("N")
        ->check(CLI::Range(uint64_t(1), UINT64_MAX).description(""));

    // Kept for the options that make sense only on the emulated core. Needs chain: --gdb-no-wait
    // needs --gdb, which needs --firmware.
    auto *firmware = app.add_option("--firmware", o.firmware,
                                    "run this target image (ELF) on the emulated Cortex-M7 "
                                    "instead of the firmware built for the host")
                         ->type_name("FILE")
                         ->check(CLI::Validator(CLI::ExistingFile).description(""));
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
    app.add_flag("--gdb-no-wait", no_wait, "the core runs at once; a debugger that attaches halts it")->needs(gdb);
    app.add_option("--app", o.app,
                   "write this application image (ELF, Intel HEX or raw .bin at 0x08020000) into the "
                   "application area before power-on, as the uploader would, with its refusals")
        ->type_name("FILE");
    app.add_option("--unmodelled", unmodelled,
                   "fault (default): an access to a peripheral the simulation does not model is a bus "
                   "fault that names it; ignore: its reads give 0 and its writes are lost, with one "
                   "warning for each such peripheral")
        ->type_name("MODE")
        ->check(CLI::IsMember({"fault", "ignore"}).description(""));
    app.add_option("--console", consoles,
                   "copy what the board sends on PORT (usb, uart7, uart5, usart3) as text to FILE, or "
                   "line by line to standard output; may be given for several ports")
        ->type_name("PORT[=FILE]")
        ->check(check_console, "");
    auto *expect = app.add_option("--expect", o.expect,
                                  "end the run with status 0 when a console line (of --console or "
                                  "semihosting) matches this POSIX extended regular expression; a run that ends "
                                  "otherwise without one, where it would have ended with 0, ends with 5")
                       ->type_name("REGEX")
                       ->check(check_regex, "");
    app.add_option("--expect-timeout", expect_timeout,
                   "end the run with status 5 when no line matched within this much "
                   "simulated time")
        ->type_name("SECONDS")
        ->check(check_seconds, "")
        ->needs(expect);
    app.add_flag("--semihosting", o.semihosting,
                 "the emulated core serves semihosting calls (BKPT 0xAB: SYS_WRITEC, SYS_WRITE0 and "
                 "SYS_WRITE to standard output, SYS_EXIT and SYS_EXIT_EXTENDED ending the run with "
                 "the application's exit status)")
        ->needs(firmware);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    } catch (const CLI::CallForVersion &e) {
        std::exit(app.exit(e));
    } catch (const CLI::ParseError &e) {
        usage_error(e.what());
    }

    // An empty local means the option was not given, and the field in o keeps its default. The
    // values passed check_word, so they fit the 32-bit casts.
    if (!bkp0.empty()) o.bkp0 = uint32_t(*h7tools::parse_number(bkp0));
    if (!rsr.empty()) o.rsr = uint32_t(*h7tools::parse_number(rsr));
    if (!idcode.empty()) o.idcode = uint32_t(*h7tools::parse_number(idcode));
    if (!uid.empty()) o.uid = *parse_uid(uid);
    o.usb_host = !no_usb_host;
    // The check admits three words only, so what is neither fast nor virtual is real.
    o.time = time_mode == "fast" ? TimeMode::fast : time_mode == "virtual" ? TimeMode::virtual_time : TimeMode::real;
    if (!usbip.empty()) std::tie(o.usbip_address, o.usbip_port) = *parse_listen(usbip);
    if (!gdb_listen.empty()) std::tie(o.gdb_address, o.gdb_port) = *parse_listen(gdb_listen);
    o.gdb_wait = !no_wait;
    // count() tells a given option from an absent one, so the field is touched only on request.
    // Seconds become the microseconds of simulated time: 1.5 gives 1500000.
    if (app.count("--stop-after")) o.stop_after = sim::Time(std::llround(stop_after * 1e6));
    for (const auto &t : traces) {
        // Or-ing lets each entry of the list add its kind without clearing those set by earlier
        // entries; a repeated kind changes nothing.
        o.trace_leds |= t == "leds";
        o.trace_flash |= t == "flash";
        o.trace_ports |= t == "ports";
        o.trace_bytes |= t == "bytes";
    }
    if (app.count("--cut-after-flash-ops")) o.cut_after_flash_ops = cut_after;
    o.ignore_unmodelled = unmodelled == "ignore";
    for (const auto &c : consoles) {
        auto [port, file] = *parse_console(c);
        // The port is compared, not the text: "usb" and "usb=log" clash although they send the
        // output to different places. BoardSession has one console per port.
        for (const auto &seen : o.consoles)
            if (seen.port == port) usage_error("--console names port " + std::string(port_names[port]) + " twice");
        o.consoles.push_back({port, file});
    }
    // Either source of lines is enough, which a needs() on each could not say, as it would demand
    // both. Without this test the expected line could never arrive.
    if (!o.expect.empty() && o.consoles.empty() && !o.semihosting)
        usage_error("--expect needs a console to read: --console or --semihosting");
    if (app.count("--expect-timeout")) o.expect_timeout = sim::Time(std::llround(expect_timeout * 1e6));
    return o;
}
