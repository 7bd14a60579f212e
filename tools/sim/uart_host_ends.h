// SPDX-License-Identifier: Apache-2.0
// The host's end of each UART line. Its rate is the one the program on the port's terminal set.
// While both ends agree within 1 %, bytes cross as sent; otherwise each end gets what its own
// sampling makes of the other's frames, as on a real line: garbled bytes and framing errors.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/chip/models/usart.h"
#include "sim/surroundings/pty_bridge.h"

class UartHostEnds {
  public:
    // Index = port (as the bridge numbers them); the USB port has no UART (nullptr).
    UartHostEnds(sim::PtyBridge &bridge, const sim::Clock &clock, const std::array<sim::Usart *, 4> &uarts)
        : bridge_(bridge), clock_(clock), uarts_(uarts) {}

    // What the UART takes in of bytes the host sent back to back.
    std::vector<uint8_t> to_board(unsigned port, const std::vector<uint8_t> &sent);
    // A byte the UART sent, on its way to the terminal. Frames sent back to back go to the
    // terminal together once the last has ended (a reply reaches the host in one write, not a
    // wake-up a byte), up to a packet's worth at a time as a serial adapter sends them; to a
    // host at another rate they are held until the line goes quiet, then resampled together.
    void to_host(unsigned port, uint8_t byte);
    // Hands on what is held for lines that went quiet; with `all`, everything held.
    void flush(bool all);

  private:
    struct Held {
        std::vector<uint8_t> bytes; // for a host at another rate
        std::vector<uint8_t> burst; // for a host at the UART's rate
        sim::Time end = 0;          // the last frame's
    };
    bool mismatched(unsigned port);
    bool quiet(unsigned port);
    void hand_on(unsigned port);
    void send_burst(unsigned port);

    sim::PtyBridge &bridge_;
    const sim::Clock &clock_;
    std::array<sim::Usart *, 4> uarts_;
    std::array<Held, 4> held_;
};
