// SPDX-License-Identifier: Apache-2.0
#include "board_session.h"

#include <fmt/core.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include "board/memory_map.h"
#include "tools/upload/image.h"
#include "kit/drivers/startup.h"
#include "sim/chip/master/host_firmware.h"

namespace fs = std::filesystem;

namespace {

// The handler only sets this flag, as a signal handler may do little else; service() and the
// debugger's idle callback see it and end the run through finish().
volatile std::sig_atomic_t stop_signal = 0;
void on_stop_signal(int) { stop_signal = 1; }

// RCC_BDCR as an application that clocks its RTC from the LSE leaves it: RTCSEL = 01, RTCEN.
constexpr uint32_t bdcr_rtc_on_lse = 0x00008100;
// Input the host end of a UART queues ahead of the line; the rest waits in the terminal. As a
// serial adapter's driver does, it takes more than a host keeps in flight: input left in the
// terminal is only seen at the pacer's next look, and a line that ran dry meanwhile idles.
constexpr size_t uart_room = 4096;
constexpr size_t usb_room = 4096;
constexpr sim::Time virtual_poll = sim::ms(1);
// One second, in microseconds: the longest that finish() lets the bridge take to hand over the
// last output.
constexpr int64_t drain_timeout_us = 1000000;

std::string handoff_line(const sim::Handoff &h) {
    return fmt::format("handoff entry=0x{:08X} sp=0x{:08X}", h.entry, h.msp);
}

sim::PowerOn power_on_of(const SimOptions &o) {
    sim::PowerOn p;
    p.idcode = o.idcode;
    p.uid = o.uid;
    p.reset_flags = o.rsr;
    p.backup[0] = o.bkp0;
    if (o.rtc_clock) p.bdcr = bdcr_rtc_on_lse;
    return p;
}

// The application area as an upload of the image leaves it: the image, then erased flash up
// to the area's end. Refused (h7upload::Error) as the uploader refuses it, before anything is
// written.
std::vector<uint8_t> application_area(const std::string &path) {
    h7upload::Image image = h7upload::load_image(path);
    std::vector<uint8_t> area = image.layout(APP_SIZE);
    // The check comes before the padding, so it judges what the image itself holds and not the
    // 0xFF bytes added after it.
    h7upload::check_startable(area, APP_SIZE, false);
    area.resize(APP_SIZE, 0xFF);
    return area;
}

} // namespace

// The order matters. The application image is loaded and checked before the flash file is locked
// and attached, so a refused image leaves that file as it was; it is written into flash only after
// the attach. The USB capture starts before the host attaches. Links need the terminals from
// open_ports(), and the record needs the links, whose paths it prefers. The firmware comes before
// the GDB server, which takes the core by reference.
BoardSession::BoardSession(const SimOptions &opt) : opt_(opt), chip_(power_on_of(opt)) {
    std::vector<uint8_t> app;
    if (!opt_.app.empty()) app = application_area(opt_.app);
    if (!opt_.flash_file.empty()) {
        flash_lock_ = std::make_unique<RunLock>(opt_.flash_file, "flash file");
        chip_.flash.attach_file(opt_.flash_file);
    }
    if (!app.empty()) chip_.flash.load(APP_BASE - FLASH_MEM_BASE, app);
    open_consoles();
    if (!opt_.usb_pcap.empty() && !usb_->record_pcap(opt_.usb_pcap))
        throw std::runtime_error("cannot write " + opt_.usb_pcap);
    usb_->attach(opt_.usb_host);
    if (!opt_.usbip_address.empty()) start_usbip();
    open_ports();
    if (!opt_.links_dir.empty()) make_links();
    register_board();
    if (!opt_.vcd_file.empty()) open_vcd();
    watch_chip();
    if (!opt_.firmware.empty()) load_firmware();
    if (!opt_.gdb_address.empty()) start_gdb();
}

void BoardSession::load_firmware() {
    // The image goes into the bootloader's page; the application area is what --flash holds.
    cpu_ = std::make_unique<sim::EmulatedM7>(chip_, &chip_.nvic);
    cpu_->load_elf(opt_.firmware, sim::Flash::mem_base, sim::EmulatedM7::app_base);
    cpu_->stop_at_handoff = !opt_.run_app;
    cpu_->on_fault = [this](const sim::CpuFault &f) {
        // finish() ends the process, so what follows runs only with a debugger attached: the fault
        // is then printed and the run goes on.
        if (!gdb_ || !gdb_->attached()) finish(bus_fault, fault_line(f));
        // The debugger has the faulted core until it lets it go on.
        report_watchers();
        bytes_.flush();
        print_event(fault_line(f));
    };
    symbols_.add(opt_.firmware);
    if (!opt_.app.empty()) symbols_.add(opt_.app);
    if (opt_.semihosting) {
        semihosting_ = std::make_unique<sim::Semihosting>(*cpu_);
        semihosting_->on_output = [this](const std::string &text) {
            semihosting_console_->add(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        };
        // Only stores the status and stops the core; run() sees it once run_until() has returned
        // and ends the run with it.
        semihosting_->on_exit = [this](int status) {
            exit_status_ = status;
            cpu_->stop();
        };
    }
    // With the application to be run, the hand-off is just one more event in the log; otherwise it
    // is the successful end of the run.
    cpu_->on_handoff = [this](const sim::Handoff &h) {
        if (!opt_.run_app) finish(ok, handoff_line(h));
        report_watchers();
        print_event(handoff_line(h));
    };
}

void BoardSession::start_gdb() {
    gdb_ = std::make_unique<sim::GdbServer>(chip_, *cpu_, opt_.gdb_address, opt_.gdb_port);
    gdb_->on_event = [this](const std::string &e) { trace("gdb " + e); };
    // The pacer is made in run(), and not at all in virtual time, so both callbacks have to test
    // for it.
    gdb_->on_halt = [this] {
        if (pacer_) pacer_->pause();
    };
    gdb_->on_resume = [this] {
        if (pacer_) pacer_->resume();
    };
    gdb_->on_idle = [this] {
        // Looks at the flag here too, so that Ctrl-C ends a run whose core is halted in the
        // debugger.
        if (stop_signal) finish(ok);
        // What the board sent before the halt reaches the terminals; their input waits.
        if (bridge_.has_output()) bridge_.wait(0);
    };
    gdb_->on_fault_resumed = [this] { finish(bus_fault); };
}

void BoardSession::open_consoles() {
    // A port named twice keeps the later console. A port without a console has its output passed
    // on but not searched for the expected line.
    for (const auto &c : opt_.consoles) consoles_[c.port] = std::make_unique<Console>(c.file);
    if (opt_.semihosting) semihosting_console_ = std::make_unique<Console>();
    if (!opt_.expect.empty()) expect_ = std::make_unique<Pattern>(opt_.expect);
    // All consoles, the semihosting one included, report to the same function, so the expected
    // line may come from any of them.
    for (auto *c : {&consoles_[0], &consoles_[1], &consoles_[2], &consoles_[3], &semihosting_console_})
        if (*c) (*c)->on_line = [this](const std::string &line) { console_line(line); };
}

void BoardSession::console_line(const std::string &line) {
    // The first matching line settles it; without a pattern the lines are ignored here.
    if (!expect_ || expect_met_ || !expect_->found_in(line)) return;
    expect_met_ = true;
    finish(ok, fmt::format("expect-met t={}", chip_.clock.now() / 1000));
}

std::string BoardSession::fault_line(const sim::CpuFault &f) {
    // The place goes in right after the address, at offset 19: 9 characters of "fault pc=" and 10
    // of "0x" with eight digits. This relies on describe() starting with the pc in that form. An
    // address without a symbol leaves the line unchanged.
    std::string line = "fault " + f.describe(), where = symbols_.at(f.pc);
    // After "fault pc=0x12345678".
    if (!where.empty()) line.insert(std::string_view("fault pc=0x00000000").size(), " (" + where + ")");
    return line;
}

void BoardSession::open_ports() {
    // USB is added first and the UARTs follow in order, so that the bridge's port numbers are the
    // indexes into port_names used everywhere else.
    bridge_.add({[] { return usb_room; },
                 [this](const std::vector<uint8_t> &b) {
                     // Until the host has configured the device, there is no port to write to.
                     if (!usb_->configured()) return;
                     host_sent(0, b.data(), b.size());
                     lock_.host_sent(0, b);
                     usb_->send(b);
                 }});
    for (unsigned p = 1; p < port_names.size(); ++p) {
        sim::Usart &u = uart(p);
        // Room is what the UART's queue leaves of 4096: with 1000 bytes pending it is 3096. The
        // min keeps the unsigned subtraction from wrapping when more than 4096 are pending.
        bridge_.add({[&u] { return uart_room - std::min(uart_room, u.host_pending()); },
                     [this, p, &u](const std::vector<uint8_t> &b) {
                         std::vector<uint8_t> line = host_ends_.to_board(p, b);
                         lock_.host_sent(p, line);
                         u.host_send(line);
                     }});
        u.on_host_rx = [this, p](uint8_t b) { board_sent(p, &b, 1); };
        // Host bytes are traced when they cross the line, not when they are queued above, so the
        // log and the waveform show them at the time the board gets them.
        u.on_line_rx = [this, p](uint8_t b) { host_sent(p, &b, 1); };
    }
}

void BoardSession::open_vcd() {
    vcd_ = std::make_unique<sim::VcdWriter>(opt_.vcd_file);
    sim::Gpio &gpiod = chip_.port('D');
    wires_.leds[0] = vcd_->wire("PD10", gpiod.level(10));
    wires_.leds[1] = vcd_->wire("PD11", gpiod.level(11));
    // Edges made before this point are skipped, as the wires already start at the pins' present
    // levels.
    wires_.led_edges = gpiod.history().size();
    const char *names[] = {"UART7", "UART5", "USART3"};
    for (unsigned p = 1; p < port_names.size(); ++p) {
        // UART lines idle high, hence the initial true. names has no entry for port 0, which is
        // USB, so its index is one less than the port's.
        wires_.tx[p] = vcd_->wire(fmt::format("{}_TX", names[p - 1]), true);
        wires_.rx[p] = vcd_->wire(fmt::format("{}_RX", names[p - 1]), true);
    }
    wires_.usb = vcd_->wire("USB_DP_PULLUP", false);
}

// The remote kernel is the host from here on; the usb terminal carries nothing.
void BoardSession::start_usbip() {
    usbip_ = std::make_unique<sim::UsbipServer>(chip_, *usb_, opt_.usbip_address, opt_.usbip_port);
    usbip_->on_attach = [this](const std::string &peer) { trace("usbip attached " + peer); };
    usbip_->on_detach = [this] { trace("usbip detached"); };
    usbip_->on_refusal = [this](const std::string &line) { status_.message("h7boot-sim: " + line); };
}

void BoardSession::make_links() {
    fs::path dir(opt_.links_dir);
    fs::create_directories(dir);
    links_lock_ = std::make_unique<RunLock>(dir.string(), "links folder");
    // A link left by a run that was killed is replaced; anything else is not ours.
    for (const char *name : port_names) {
        // All names are checked before the loop below removes anything, so a refusal leaves the
        // folder's entries alone. symlink_status does not follow the link, so a dangling one is
        // still recognised as a link.
        fs::path link = dir / name;
        if (fs::exists(fs::symlink_status(link)) && !fs::is_symlink(link))
            throw std::runtime_error(link.string() + " exists and is not a link");
    }
    for (unsigned p = 0; p < port_names.size(); ++p) {
        fs::path link = dir / port_names[p];
        fs::remove(link);
        fs::create_symlink(bridge_.path(p), link);
        links_.push_back(link);
    }
}

// The uploader's list shows the board, and knows its usb port for one that carries USB.
void BoardSession::register_board() {
    h7tools::SimRecord r;
    r.pid = int(getpid());
    r.serial = format_uid(opt_.uid);
    // Absolute, because whoever reads the record may run in another folder.
    r.flash = opt_.flash_file.empty() ? "" : fs::absolute(opt_.flash_file).string();
    for (unsigned p = 0; p < port_names.size(); ++p)
        r.ports.emplace_back(port_names[p], links_.empty() ? bridge_.path(p) : fs::absolute(links_[p]).string());
    // A failure here is only reported: the board works without its record, it just goes unlisted.
    try {
        registration_ = std::make_unique<h7tools::SimRegistration>(r);
    } catch (const std::exception &e) {
        status_.message(fmt::format("h7boot-sim: {}: the uploader will not list this board", e.what()));
    }
}

void BoardSession::remove_links() {
    for (unsigned p = 0; p < links_.size(); ++p) {
        // A link that is gone or unreadable gives an empty path, which does not match the
        // terminal's, so it is left alone without an error.
        std::error_code ec;
        // Only while it still points at this run's terminal: a later run may own it now.
        if (fs::read_symlink(links_[p], ec) == fs::path(bridge_.path(p))) fs::remove(links_[p], ec);
    }
    links_.clear();
}

void BoardSession::watch_chip() {
    chip_.bus.on_fault([this](uint32_t addr, bool write, unsigned size, const char *why) {
        finish(bus_fault, fmt::format("fault 0x{:08X} {} {} {}", addr, write ? "write" : "read", size, why));
    });
    // This is the hand-off as the chip's core model reports it; the emulated core has its own
    // callback, set in load_firmware().
    chip_.core.on_handoff = [this](const sim::Handoff &h) { finish(ok, handoff_line(h)); };
    chip_.on_system_reset(
        [this](sim::ResetCause c) { trace(c == sim::ResetCause::software ? "reset software" : "reset watchdog"); });
    if (opt_.ignore_unmodelled) {
        chip_.ignore_unmodelled([this](const std::string &name) {
            status_.message("h7boot-sim: " + name + " is not modelled: its reads give 0 and its writes are lost");
        });
    }
    if (opt_.trace_flash) {
        chip_.flash.on_operation([this](const sim::Flash::Operation &op) {
            // The width is 8 bits shifted by psize: 0 gives x8, 2 gives x32 and 3 gives x64.
            unsigned bits = 8u << op.psize;
            trace(op.kind == sim::Flash::Operation::erase ? fmt::format("erase page {} x{}", op.page, bits)
                                                          : fmt::format("program 0x{:08X} x{}", op.address, bits));
        });
    }
    if (opt_.cut_after_flash_ops)
        chip_.flash.power_cut_after(*opt_.cut_after_flash_ops, [this] { finish(power_cut, "power-cut"); });
}

// A UART's byte is on the line for its frame time, which ends where the UART says.
void BoardSession::host_sent(unsigned port, const uint8_t *data, size_t n) {
    if (opt_.trace_bytes) bytes_.add("host", port_names[port], data, n, chip_.clock.now());
    // One call draws one frame, from data[0] alone. That suffices because the UART callbacks pass
    // single bytes; USB, which comes in blocks, is left out.
    if (vcd_ && port != 0) vcd_frame(wires_.rx[port], port, data[0], uart(port).rx_end_ns());
}

void BoardSession::board_sent(unsigned port, const uint8_t *data, size_t n) {
    if (opt_.trace_bytes) bytes_.add("board", port_names[port], data, n, chip_.clock.now());
    if (vcd_ && port != 0) vcd_frame(wires_.tx[port], port, data[0], uart(port).tx_end_ns());
    for (size_t i = 0; i < n; ++i) {
        // Every byte goes through the lock in order, and a true result is the moment to show and
        // trace the port as locked.
        if (!lock_.board_sent(port, data[i])) continue;
        status_.set_locked(port_names[port]);
        if (opt_.trace_ports) trace(fmt::format("lock {}", port_names[port]));
    }
    if (consoles_[port]) consoles_[port]->add(data, n);
    // USB data goes straight to its terminal, while UART bytes pass through host_ends_, whose
    // flush() is called from service() and finish().
    if (port == 0) bridge_.send(port, data, n);
    else
        for (size_t i = 0; i < n; ++i) host_ends_.to_host(port, data[i]);
}

void BoardSession::vcd_frame(unsigned wire, unsigned port, uint8_t byte, uint64_t end_ns) {
    uint32_t baud = uart(port).baud();
    if (baud == 0) return;
    // Ten bit times make a frame: start, eight data bits, stop. At 115200 baud that is 86805 ns,
    // so a frame ending at 100000 ns began at 13195 ns. An end earlier than one frame is drawn
    // from 0, and a baud rate of 0 was turned away above, before the division.
    uint64_t frame_ns = 10 * 1000000000ull / baud;
    vcd_->uart_frame(wire, end_ns > frame_ns ? end_ns - frame_ns : 0, baud, byte);
}

// Compares the chip with what was last reported and prints only the changes. Clock times are in
// microseconds and the lines give milliseconds, hence the divisions by 1000.
void BoardSession::report_watchers() {
    sim::Time now = chip_.clock.now();
    for (const auto &c : leds_.poll()) {
        status_.set_led(c.led, c.lit);
        if (opt_.trace_leds) print_event(fmt::format("led {} {} t={}", c.led, c.lit ? "on" : "off", c.time / 1000));
    }
    for (const auto &c : bauds_.poll()) {
        if (opt_.trace_ports) print_event(fmt::format("baud {} {} t={}", port_names[c.port], c.baud, now / 1000));
    }
    // Flipping the stored flag yields one line per change seen; a device that leaves and returns
    // between two calls goes unnoticed.
    if (usb_ && usb_->configured() != usb_configured_) {
        usb_configured_ = !usb_configured_;
        print_event(fmt::format("{} t={}", usb_configured_ ? "usb" : "usb-gone", now / 1000));
    }
    if (vcd_) watch_pins();
}

void BoardSession::watch_pins() {
    const auto &edges = chip_.port('D').history();
    // led_edges remembers how far the history has been read, so each edge is written once, at its
    // own time rather than the time of this call. Pins other than 10 and 11 are passed over.
    for (; wires_.led_edges < edges.size(); ++wires_.led_edges) {
        const auto &e = edges[wires_.led_edges];
        if (e.pin == 10 || e.pin == 11) vcd_->change(e.time * 1000, wires_.leds[e.pin - 10], e.level);
    }
    bool pulled = usb_ && usb_->pulled_up();
    if (pulled != wires_.usb_level) {
        wires_.usb_level = pulled;
        vcd_->change(chip_.clock.now() * 1000, wires_.usb, pulled);
    }
    vcd_->advance(chip_.clock.now());
}

void BoardSession::trace(const std::string &event) {
    report_watchers(); // earlier pin changes first, so the lines stay in time order
    // Bytes gathered so far happened before this event, so they have to be printed before it.
    bytes_.flush();
    print_event(fmt::format("{} t={}", event, chip_.clock.now() / 1000));
}

// The periodic work of a run, called by the pacer in real and fast time and by poll_virtual() in
// virtual time. USB output is fetched first, so that the later steps already see it.
void BoardSession::service() {
    if (stop_signal) finish(ok);
    pump_usb();
    host_ends_.flush(false);
    report_watchers();
    bytes_.advance(chip_.clock.now());
}

void BoardSession::pump_usb() {
    auto out = usb_->take();
    if (!out.empty()) board_sent(0, out.data(), out.size());
}

bool BoardSession::chip_holds() {
    auto &flash = chip_.flash.registers();
    // Both banks have their own status register, and an operation running or queued in either one
    // counts.
    constexpr uint32_t busy = sim::Flash::SR_BSY | sim::Flash::SR_QW;
    bool flash_busy = (flash.value(sim::Flash::SR) | flash.value(sim::Flash::SR + sim::Flash::bank2)) & busy;
    // Also true while the USB pull-up is off. Only the fast mode's pacer asks for this.
    return flash_busy || !chip_.otg_fs.pullup();
}

void BoardSession::poll_virtual() {
    service();
    if (bridge_.wait(0)) bridge_.deliver();
    // Each poll schedules the next, 1 ms of simulated time later; without this line the terminals
    // would be served just once.
    chip_.clock.after(virtual_poll, [this] { poll_virtual(); });
}

void BoardSession::run() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // A hang-up (the terminal it was started from closed) ends the run as Ctrl-C does.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // Writing to a pipe whose reader has gone then fails with an error instead of killing the
    // process before finish() can clean up.
    std::signal(SIGPIPE, SIG_IGN);

    const char *mode = opt_.time == TimeMode::real ? "real" : opt_.time == TimeMode::fast ? "fast" : "virtual";
    status_.message(fmt::format("h7boot-sim: idcode 0x{:08X}, uid {}, flash {}, {} time{}", opt_.idcode,
                                format_uid(opt_.uid), opt_.flash_file.empty() ? "in memory" : opt_.flash_file, mode,
                                cpu_ ? ", " + opt_.firmware + " on the emulated core" : ""));
    std::string ports;
    for (unsigned p = 0; p < port_names.size(); ++p) {
        print_event(fmt::format("port {} {}", port_names[p], bridge_.path(p)));
        ports += fmt::format("\n  {:<7} {}", port_names[p], links_.empty() ? bridge_.path(p) : links_[p].string());
    }
    status_.message("h7boot-sim: open a port with any serial program (raw, 8N1):" + ports);
    if (gdb_) {
        print_event("gdb " + gdb_->address());
        status_.message("h7boot-sim: a GDB server for the emulated core on " + gdb_->address() +
                        (opt_.gdb_wait ? ": the core waits at the reset vector for the debugger" : ""));
    }
    if (usbip_) {
        print_event("usbip " + usbip_->address());
        status_.message("h7boot-sim: the USB device is exported over USB/IP on " + usbip_->address() + " as bus id " +
                        sim::UsbipServer::busid);
    }

    // Real and fast time leave the polling to a pacer. Virtual time has none, so the first poll is
    // put on the simulated clock and keeps itself going from there.
    switch (opt_.time) {
    case TimeMode::real: pacer_ = std::make_unique<sim::Pacer>(chip_.clock, bridge_, [this] { service(); }); break;
    case TimeMode::fast:
        pacer_ = std::make_unique<sim::Pacer>(
            chip_.clock, bridge_, [this] { service(); }, [this] { return chip_holds(); });
        break;
    case TimeMode::virtual_time: chip_.clock.after(virtual_poll, [this] { poll_virtual(); }); break;
    }
    // Passed as a function and not as a list, so that the pacer can ask again as connections come
    // and go.
    if (pacer_ && usbip_) pacer_->watch([this] { return usbip_->sockets(); });
    if (opt_.stop_after) chip_.clock.at(*opt_.stop_after, [this] { finish(ok); });
    if (opt_.expect_timeout) chip_.clock.at(*opt_.expect_timeout, [this] { finish(expect_failed, "expect-timeout"); });

    print_event("ready");
    // Without an emulated core the firmware runs as host code. This call must not return, as the
    // next line needs cpu_.
    if (!cpu_) sim::host_firmware::run(kit_reset);
    cpu_->reset();
    if (gdb_) {
        gdb_->run(opt_.gdb_wait); // returns when the debugger kills the run
        trace("gdb kill");
        finish(ok);
    }
    cpu_->run_until(sim::forever); // ends through finish(): a fault, the hand-off, a stop
    // Set only by a semihosting exit, which becomes the status of the whole run.
    if (exit_status_) finish(*exit_status_, fmt::format("exit {} t={}", *exit_status_, chip_.clock.now() / 1000));
    finish(failed, "the emulated core stopped");
}

// The single orderly way out, reached from callbacks deep inside the simulation, and it does not
// return. Callers rely on that and have no code to back out. Output is collected and flushed
// first, then the last line is printed, so that it follows everything that led to it.
void BoardSession::finish(int status, const std::string &last_line) {
    if (finishing_) std::_Exit(status); // a fault while the run is being ended
    finishing_ = true;
    // A run that would pass has not, without the line it was to wait for.
    if (expect_ && !expect_met_ && status == ok) status = expect_failed;
    pump_usb();
    host_ends_.flush(true);
    report_watchers();
    bytes_.flush();
    for (auto *c : {&consoles_[0], &consoles_[1], &consoles_[2], &consoles_[3], &semihosting_console_})
        if (*c) (*c)->flush();
    if (!last_line.empty()) print_event(last_line);
    if (gdb_) gdb_->run_ended(status);
    // What the board sent before the end, a power cut included, reaches the programs
    // listening.
    bridge_.drain(drain_timeout_us);
    // The record goes before the links, since its paths may be those links.
    if (registration_) registration_->remove();
    remove_links();
    usb_.reset(); // completes the capture file
    vcd_.reset();
    // The message counts whole milliseconds, so less than one would read as 0 and is not
    // mentioned.
    if (pacer_ && pacer_->held_back() >= sim::ms(1))
        status_.message(fmt::format("h7boot-sim: the machine was too slow for real time: simulated "
                                    "time was held back by {} ms in all",
                                    pacer_->held_back() / 1000));
    status_.close();
    // std::exit does not unwind the stack, so destructors of the callers' local objects do not
    // run. What must be released or completed is therefore done explicitly above.
    std::exit(status);
}
