// SPDX-License-Identifier: Apache-2.0
// A serial port of the host (a USB virtual serial port, a USB-serial adapter, a
// pseudo-terminal), opened for this program alone, raw, 8N1, on the wall clock.
#pragma once

#include <string>

#include "transport.h"

namespace h7upload {

class SerialPort : public Transport {
  public:
    // Throws Error(Exit::port) for a missing port, one that is not a terminal, one that
    // another program holds, or a rate the host cannot set. A port of the cdc_acm driver is
    // known to carry USB; `usb` says so of any other (a pseudo-terminal in front of one).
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
    [[noreturn]] void fail(const std::string &what) const;

    std::string path_;
    int fd_ = -1;
    uint32_t baud_;
    bool usb_ = false;
};

// Applies a rate that has no termios constant (Linux: termios2 with BOTHER); false if the
// driver refuses it.
bool set_any_baud(int fd, uint32_t baud);

} // namespace h7upload
