// SPDX-License-Identifier: Apache-2.0
// A USART at register level (CR1-3, BRR, ISR, ICR, RDR, TDR) with the host's end of its line.
// Bytes cross at the line rate the baud-rate register gives (10 bits a byte, 8N1) when
// timing is on; without timing they cross at once. A frame rarely lasts whole microseconds
// (10.8 at the 925925 baud of BRR 108): frames back to back keep the exact rate, and each
// byte is there at the first microsecond its stop bit has ended by.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/chip/clock.h"
#include "sim/chip/models/nvic.h"
#include "sim/chip/regblock.h"

namespace sim {

class Usart : public RegBlock {
  public:
    enum : uint32_t {
        CR1 = 0x00,
        CR2 = 0x04,
        CR3 = 0x08,
        BRR = 0x0C,
        GTPR = 0x10,
        RTOR = 0x14,
        RQR = 0x18,
        ISR = 0x1C,
        ICR = 0x20,
        RDR = 0x24,
        TDR = 0x28,
        PRESC = 0x2C,
    };
    static constexpr uint32_t UE = 1, RE = 1u << 2, TE = 1u << 3, RXNEIE = 1u << 5, TCIE = 1u << 6, TXEIE = 1u << 7;
    static constexpr uint32_t PE = 1, FE = 1u << 1, NE = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5,
                              TC = 1u << 6, TXE = 1u << 7;

    Usart(const char *name, unsigned irq_line, Clock &clock, Nvic &nvic);

    // The kernel clock in Hz, as the chip's clock tree sets it (0: no clock).
    std::function<uint64_t()> kernel_hz;
    // The line rate in baud, or 0 while the UART or its clocks are off or its divisor is
    // out of range.
    uint32_t baud();
    bool timed = true;

    // Host end of the line.
    void host_send(const std::vector<uint8_t> &bytes);
    void host_send(uint8_t b) { host_send(std::vector<uint8_t>{b}); }
    std::vector<uint8_t> host_take();
    size_t host_available() const { return to_host_.size(); }
    std::function<void(uint8_t)> on_host_rx; // when set, bytes go there instead
    // Each byte from the host as its stop bit ends at the UART, taken or not.
    std::function<void(uint8_t)> on_line_rx;
    // The exact end of the frame that last crossed to the UART and from it, in ns (for a
    // recorder of the line's levels).
    uint64_t rx_end_ns() const { return rx_line_.ns(); }
    uint64_t tx_end_ns() const { return tx_line_.ns(); }
    uint64_t overruns() const { return overruns_; }
    uint64_t dropped() const { return dropped_; }
    size_t host_pending() const { return from_host_.size(); }
    // A byte waits in TDR: its frame follows the one on the line straight on (asked as a
    // byte reaches the host, it says whether another is right behind it).
    bool tx_follows() const { return tdr_full_; }

    void reset_uart();

  private:
    // Where a line's last frame ends: whole microseconds and a part in 1/baud of one.
    struct LineEnd {
        Time us = 0;
        uint64_t part = 0;
        uint32_t baud = 0;
        Time at() const { return us + (part != 0); }
        uint64_t ns() const { return us * 1000 + (baud ? part * 1000 / baud : 0); }
        // A frame put off (by a stretch fast time skipped) ends when it came in.
        void came(Time now) {
            if (now > at()) *this = {now, 0, baud};
        }
    };
    // Moves the line to the end of a frame that starts now, or at its last one's end when
    // that has not passed; returns when the byte is there (now, without timing).
    Time next_frame(LineEnd &line);
    void start_shift();
    void schedule_rx();

    unsigned line_;
    Clock &clock_;
    Nvic &nvic_;
    bool shifting_ = false, tdr_full_ = false;
    uint8_t tdr_ = 0;
    std::deque<uint8_t> from_host_;
    bool rx_scheduled_ = false;
    LineEnd rx_line_, tx_line_;
    std::deque<uint8_t> to_host_;
    uint64_t overruns_ = 0, dropped_ = 0;
};

} // namespace sim
