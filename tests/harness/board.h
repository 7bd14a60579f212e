// SPDX-License-Identifier: Apache-2.0
// A test's view of the simulated board: a conversation in virtual time. The host sends
// bytes on a port, expects bytes back within a time, lets time pass, and inspects flash,
// registers, pins and the write trace.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "sim/chip/chip.h"
#include "sim/chip/master/host_firmware_thread.h"
#include "sim/surroundings/usb_host.h"

namespace h7test {

using sim::ms;
using sim::sec;
using sim::Time;

// The ports in the firmware's polling order.
enum class Port { usb = 0, uart7 = 1, uart5 = 2, usart3 = 3 };
constexpr Port all_ports[] = {Port::usb, Port::uart7, Port::uart5, Port::usart3};
const char *port_name(Port p);
inline void PrintTo(Port p, std::ostream *os) { *os << port_name(p); }

class Board {
  public:
    explicit Board(const sim::PowerOn &p = {});
    ~Board();

    sim::Chip chip;
    sim::UsbHost usb{chip};
    sim::HostFirmwareThread runner{chip};

    // Runs `fw` on the firmware thread from the next run_*; power_on() runs the firmware
    // from reset (the kit's start-up, then main).
    void start(std::function<void()> fw);
    void power_on();

    Time now() const { return chip.clock.now(); }
    void run_for(Time dt) { runner.run_for(dt); }
    void run_until(Time t, const std::function<bool()> &cond = {}) { runner.run_until(t, cond); }

    // The host's end of each port.
    void send(Port p, const bytes &data);
    size_t available(Port p);
    bytes take(Port p);
    // Runs until n bytes have come back on p or `within` has passed; returns what came
    // (all of it, possibly more or fewer than n).
    bytes expect(Port p, size_t n, Time within);
    // Sends, then expects n bytes back.
    bytes ask(Port p, const bytes &data, size_t n, Time within = ms(100));
    sim::Usart &uart(Port p);

    // Pin history of port D's indicators and their present levels.
    sim::Gpio &gpiod() { return chip.port('D'); }

  private:
    bytes usb_rx_;
};

// What a power-on finds when the application asked the bootloader to stay: main then serves
// the command loop without a time-out.
sim::PowerOn staying();

// On the firmware thread: the kit's own start-up without the board's pin and memory set-up,
// for tests of the kit and its drivers. The clock tree, the HAL (which starts the tick) and
// the kernel, as __early_init and __late_init would bring them up.
void kit_up();

// OP_PROGRAM for the part of `image` from `at`, at most `max` bytes: 0x27, L, data, EOC.
bytes program_command(const bytes &image, size_t at, size_t max = 252);

} // namespace h7test
