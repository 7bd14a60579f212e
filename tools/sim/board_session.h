// SPDX-License-Identifier: Apache-2.0
// One power-on of the simulated board: the chip with the firmware from reset (the one built
// for the host, or a target image on the emulated core), its four ports as pseudo-terminals,
// the clock paced to the wall clock or free-running, and the events the user asked for. The
// run ends only through finish(): a hand-off, a bus fault, a power cut, the stop time, the
// expected console line or its time-out, the application's semihosting exit, or a
// signal.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "event_log.h"
#include "options.h"
#include "run_lock.h"
#include "tools/common/sim_registry.h"
#include "uart_host_ends.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/emulated_m7.h"
#include "sim/surroundings/gdb_server.h"
#include "sim/chip/master/semihosting.h"
#include "sim/surroundings/pacer.h"
#include "sim/surroundings/pty_bridge.h"
#include "sim/surroundings/usb_host.h"
#include "sim/surroundings/vcd.h"
#include "sim/surroundings/usbip.h"
#include "symbols.h"
#include "watchers.h"

class BoardSession {
  public:
    // Exit statuses of a run.
    enum Status { ok = 0, failed = 1, usage = 2, bus_fault = 3, power_cut = 4, expect_failed = 5 };

    // Throws std::exception when the board cannot be set up (a terminal, a link, the flash
    // file, an application image the uploader would refuse).
    explicit BoardSession(const SimOptions &opt);
    // Runs the firmware from reset on this thread; never returns.
    [[noreturn]] void run();

  private:
    void open_ports();
    void make_links();
    void remove_links();
    void register_board();
    void watch_chip();
    void load_firmware();
    // Housekeeping at each turn of the clock's pacing: output to pump, events to report, a
    // stop to honour.
    void service();
    void poll_virtual();
    void pump_usb();
    void report_watchers();
    void watch_pins();
    void vcd_frame(unsigned wire, unsigned port, uint8_t byte, uint64_t end_ns);
    sim::Usart &uart(unsigned port) { return *uarts_.at(port); }
    void open_vcd();
    void start_usbip();
    void start_gdb();
    void board_sent(unsigned port, const uint8_t *data, size_t n);
    void host_sent(unsigned port, const uint8_t *data, size_t n);
    // The chip alone holds the firmware up: a flash operation under way, or the USB device
    // off the bus (its core not started yet, or soft-disconnected).
    bool chip_holds();
    void trace(const std::string &event);
    void open_consoles();
    // A complete console line: the run ends when it is the one --expect waits for.
    void console_line(const std::string &line);
    std::string fault_line(const sim::CpuFault &f);
    // The status is a Status, or the application's own exit status.
    [[noreturn]] void finish(int status, const std::string &last_line = {});

    SimOptions opt_;
    StatusLine status_;
    sim::Chip chip_;
    std::unique_ptr<sim::UsbHost> usb_ = std::make_unique<sim::UsbHost>(chip_);
    std::unique_ptr<sim::UsbipServer> usbip_;
    sim::PtyBridge bridge_;
    std::unique_ptr<sim::Pacer> pacer_;
    std::unique_ptr<sim::EmulatedM7> cpu_; // with --firmware
    std::unique_ptr<sim::GdbServer> gdb_;  // with --gdb
    std::unique_ptr<sim::Semihosting> semihosting_;
    std::optional<int> exit_status_; // the application's, through semihosting
    Symbols symbols_;
    std::array<std::unique_ptr<Console>, 4> consoles_; // by port, with --console
    std::unique_ptr<Console> semihosting_console_;
    std::unique_ptr<Pattern> expect_;
    bool expect_met_ = false;
    LedWatch leds_{chip_.port('D')};
    // Index = port; the USB port has no UART.
    std::array<sim::Usart *, 4> uarts_{nullptr, &chip_.uart7, &chip_.uart5, &chip_.usart3};
    BaudWatch bauds_{uarts_};
    LockWatch lock_;
    bool usb_configured_ = false;
    UartHostEnds host_ends_{bridge_, chip_.clock, uarts_};
    ByteTrace bytes_;
    std::unique_ptr<sim::VcdWriter> vcd_;
    struct VcdWires {
        unsigned leds[2], tx[4], rx[4], usb;
        size_t led_edges = 0;
        bool usb_level = false;
    } wires_{};
    std::vector<std::filesystem::path> links_;
    std::unique_ptr<RunLock> flash_lock_, links_lock_;
    std::unique_ptr<h7tools::SimRegistration> registration_;
    bool finishing_ = false;
};
