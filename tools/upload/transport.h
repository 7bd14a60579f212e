// SPDX-License-Identifier: Apache-2.0
// A byte link to one board port, with the clock its waits run on. The uploader's serial
// ports run on the wall clock; a test's link to the simulated board runs on the board's
// virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace h7upload {

using usec = std::chrono::microseconds;

class Transport {
  public:
    virtual ~Transport() = default;
    virtual std::string name() const = 0;
    // True when the link checks and retries its transfers (USB): a byte is neither lost
    // nor held up beyond the device's per-byte time-outs.
    virtual bool reliable() const = 0;
    virtual usec now() = 0;
    // Sends every byte, or throws Error(Exit::port).
    virtual void write(std::span<const uint8_t> data) = 0;
    // Waits up to `timeout` for at least one byte and returns how many were stored (0 on
    // time-out), at most buf.size().
    virtual size_t read(std::span<uint8_t> buf, usec timeout) = 0;
    // Drops whatever has arrived and not been read.
    virtual void discard_input() = 0;
    // Line rate of a UART link; a USB link accepts and ignores it.
    virtual void set_baud(uint32_t baud) = 0;
    virtual uint32_t baud() const = 0;
};

} // namespace h7upload
