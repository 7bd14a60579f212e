#include "board_session.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "kit/startup.h"

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t stop_signal = 0;
void on_stop_signal(int) {
    stop_signal = 1;
}

// RCC_BDCR as an application that clocks its RTC from the LSE leaves it: RTCSEL = 01, RTCEN.
constexpr uint32_t bdcr_rtc_on_lse = 0x00008100;
// Input the host end of a UART queues ahead of the line; the rest waits in the terminal.
constexpr size_t uart_room = 256;
constexpr size_t usb_room = 4096;
constexpr sim::Time virtual_poll = sim::ms(1);
constexpr int64_t drain_timeout_us = 1000000;

sim::PowerOn power_on_of(const SimOptions &o) {
    sim::PowerOn p;
    p.idcode = o.idcode;
    p.uid = o.uid;
    p.reset_flags = o.rsr;
    p.backup[0] = o.bkp0;
    if (o.rtc_clock) p.bdcr = bdcr_rtc_on_lse;
    return p;
}

} // namespace

BoardSession::BoardSession(const SimOptions &opt) : opt_(opt), chip_(power_on_of(opt)) {
    if (!opt_.flash_file.empty()) chip_.flash.attach_file(opt_.flash_file);
    if (!opt_.usb_pcap.empty() && !usb_->record_pcap(opt_.usb_pcap))
        throw std::runtime_error("cannot write " + opt_.usb_pcap);
    usb_->attach(opt_.usb_host);
    open_ports();
    if (!opt_.links_dir.empty()) make_links();
    watch_chip();
    if (!opt_.firmware.empty()) load_firmware();
}

void BoardSession::load_firmware() {
    // The image goes into the bootloader's page; the application area is what --flash holds.
    cpu_ = std::make_unique<sim::CpuMaster>(chip_, nullptr);
    cpu_->load_elf(opt_.firmware, sim::Flash::mem_base, sim::CpuMaster::app_base);
    cpu_->stop_at_handoff = !opt_.run_app;
    cpu_->on_fault = [this](const sim::CpuFault &f) { finish(bus_fault, "fault " + f.describe()); };
    cpu_->on_handoff = [this](const sim::Handoff &h) {
        std::string line = fmt::format("handoff entry=0x{:08X} sp=0x{:08X}", h.entry, h.msp);
        if (!opt_.run_app) finish(ok, line);
        report_watchers();
        print_event(line);
    };
}

void BoardSession::open_ports() {
    bridge_.add({[] { return usb_room; },
                 [this](const std::vector<uint8_t> &b) {
                     // Until the host has configured the device, there is no port to write to.
                     if (!usb_->configured()) return;
                     lock_.host_sent(0, b);
                     usb_->send(b);
                 }});
    sim::Usart *uarts[] = {&chip_.uart7, &chip_.uart5, &chip_.usart3};
    for (unsigned p = 1; p < port_names.size(); ++p) {
        sim::Usart &u = *uarts[p - 1];
        bridge_.add({[&u] { return uart_room - std::min(uart_room, u.host_pending()); },
                     [this, p, &u](const std::vector<uint8_t> &b) {
                         lock_.host_sent(p, b);
                         u.host_send(b);
                     }});
        u.on_host_rx = [this, p](uint8_t b) { board_sent(p, &b, 1); };
    }
}

void BoardSession::make_links() {
    fs::path dir(opt_.links_dir);
    fs::create_directories(dir);
    // A link left by a run that was killed is replaced; anything else is not ours.
    for (const char *name : port_names) {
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

void BoardSession::remove_links() {
    for (unsigned p = 0; p < links_.size(); ++p) {
        std::error_code ec;
        // Only while it still points at this run's terminal: a later run may own it now.
        if (fs::read_symlink(links_[p], ec) == fs::path(bridge_.path(p))) fs::remove(links_[p], ec);
    }
    links_.clear();
}

void BoardSession::watch_chip() {
    chip_.bus.on_fault([this](uint32_t addr, bool write, unsigned size) {
        finish(bus_fault,
               fmt::format("fault 0x{:08X} {} {}", addr, write ? "write" : "read", size));
    });
    chip_.core.on_handoff = [this](const sim::Handoff &h) {
        finish(ok, fmt::format("handoff entry=0x{:08X} sp=0x{:08X}", h.entry, h.msp));
    };
    if (opt_.trace_flash) {
        chip_.flash.on_operation([this](const sim::Flash::Operation &op) {
            trace(op.kind == sim::Flash::Operation::erase
                      ? fmt::format("erase page {}", op.page)
                      : fmt::format("program 0x{:08X}", op.address));
        });
    }
    if (opt_.cut_after_flash_ops)
        chip_.flash.power_cut_after(*opt_.cut_after_flash_ops,
                                    [this] { finish(power_cut, "power-cut"); });
}

void BoardSession::board_sent(unsigned port, const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!lock_.board_sent(port, data[i])) continue;
        status_.set_locked(port_names[port]);
        if (opt_.trace_ports) trace(fmt::format("lock {}", port_names[port]));
    }
    bridge_.send(port, data, n);
}

void BoardSession::report_watchers() {
    for (const auto &c : leds_.poll()) {
        status_.set_led(c.led, c.lit);
        if (opt_.trace_leds)
            print_event(fmt::format("led {} {} t={}", c.led, c.lit ? "on" : "off", c.time / 1000));
    }
    for (const auto &c : bauds_.poll()) {
        if (opt_.trace_ports)
            print_event(fmt::format("baud {} {} t={}", port_names[c.port], c.baud,
                                    chip_.clock.now() / 1000));
    }
}

void BoardSession::trace(const std::string &event) {
    report_watchers(); // earlier pin changes first, so the lines stay in time order
    print_event(fmt::format("{} t={}", event, chip_.clock.now() / 1000));
}

void BoardSession::service() {
    if (stop_signal) finish(ok);
    pump_usb();
    report_watchers();
}

void BoardSession::pump_usb() {
    auto out = usb_->take();
    if (!out.empty()) board_sent(0, out.data(), out.size());
}

void BoardSession::poll_virtual() {
    service();
    if (bridge_.wait(0)) bridge_.deliver();
    chip_.clock.after(virtual_poll, [this] { poll_virtual(); });
}

void BoardSession::run() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    status_.message(fmt::format("h7boot-sim: idcode 0x{:08X}, uid {}, flash {}, {} time{}",
                                opt_.idcode, format_uid(opt_.uid),
                                opt_.flash_file.empty() ? "in memory" : opt_.flash_file,
                                opt_.real_time ? "real" : "virtual",
                                cpu_ ? ", " + opt_.firmware + " on the emulated core" : ""));
    std::string ports;
    for (unsigned p = 0; p < port_names.size(); ++p) {
        print_event(fmt::format("port {} {}", port_names[p], bridge_.path(p)));
        ports += fmt::format("\n  {:<7} {}", port_names[p],
                             links_.empty() ? bridge_.path(p) : links_[p].string());
    }
    status_.message("h7boot-sim: open a port with any serial program (raw, 8N1):" + ports);

    if (opt_.real_time)
        pacer_ = std::make_unique<sim::Pacer>(chip_.clock, bridge_, [this] { service(); });
    else
        chip_.clock.after(virtual_poll, [this] { poll_virtual(); });
    if (opt_.stop_after) chip_.clock.at(*opt_.stop_after, [this] { finish(ok); });

    print_event("ready");
    if (!cpu_) kit_reset();
    cpu_->reset();
    cpu_->run_until(sim::forever); // ends through finish(): a fault, the hand-off, a stop
    finish(failed, "the emulated core stopped");
}

void BoardSession::finish(Status status, const std::string &last_line) {
    if (finishing_) std::_Exit(status); // a fault while the run is being ended
    finishing_ = true;
    pump_usb();
    report_watchers();
    if (!last_line.empty()) print_event(last_line);
    // A power cut takes the lines down with the board; otherwise what the board sent
    // reaches the programs listening.
    if (status != power_cut) bridge_.drain(drain_timeout_us);
    remove_links();
    usb_.reset(); // completes the capture file
    status_.close();
    std::exit(status);
}
