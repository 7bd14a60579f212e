// SPDX-License-Identifier: Apache-2.0
// A serial port of the host (a USB virtual serial port, a USB-serial adapter, a
// pseudo-terminal), opened for this program alone, raw, 8N1, on the wall clock. One
// implementation file per system: serial_port_posix.cpp (termios, with the rates that have
// no constant in serial_baud_*.cpp) and serial_port_windows.cpp (COM ports).
#pragma once

#include <memory>
#include <string>

#include "transport.h"

namespace h7upload {

class SerialPort : public Transport {
  public:
    // Throws Error(Exit::port) for a missing port, one that is not a serial port, one that
    // another program holds, or a rate the host cannot set. A port whose driver is known to
    // carry USB (cdc_acm on Linux) is reliable; `usb` says so of any other (a
    // pseudo-terminal in front of one). On Windows `path` is a COM port's name (COM3) or a
    // device path (\\.\COM3).
    SerialPort(std::string path, uint32_t baud, bool usb = false);
    ~SerialPort() override;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    std::string name() const override { return path_; }
    bool reliable() const override { return usb_; }
    usec now() override;
    void write(std::span<const uint8_t> data) override;
    size_t read(std::span<uint8_t> buf, usec timeout) override;
    void discard_input() override;
    void set_baud(uint32_t baud) override;
    uint32_t baud() const override { return baud_; }

  private:
    struct Handle; // the system's own: a file descriptor, a Windows handle
    [[noreturn]] void fail(const std::string &what) const;

    std::string path_;
    std::unique_ptr<Handle> handle_;
    uint32_t baud_;
    bool usb_ = false;
};

// What a port's failures say after "port NAME: ", the same on every system.
namespace port_says {
constexpr const char *missing = "no such port";
constexpr const char *busy = "busy: another program holds it";
constexpr const char *not_serial = "not a serial port";
constexpr const char *closed = "closed";
constexpr const char *stalled = "write stalled: nothing takes the bytes";
} // namespace port_says

// The time each byte takes at `baud` (ten bits: 8N1), and a second for the driver: how long
// a write may wait for the port to take its bytes before it counts as stalled.
usec write_limit(size_t bytes, uint32_t baud);

} // namespace h7upload
