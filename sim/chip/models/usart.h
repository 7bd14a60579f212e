// SPDX-License-Identifier: Apache-2.0
// A USART at register level (CR1-3, BRR, ISR, ICR, RDR, TDR) with the host's end of its line.
// Bytes cross at the line rate the baud-rate register gives (10 bits a byte, 8N1) when
// timing is on; without timing they cross at once.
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
    uint64_t overruns() const { return overruns_; }
    uint64_t dropped() const { return dropped_; }
    size_t host_pending() const { return from_host_.size(); }

    void reset_uart();

  private:
    Time byte_time();
    void start_shift();
    void schedule_rx();

    unsigned line_;
    Clock &clock_;
    Nvic &nvic_;
    bool shifting_ = false, tdr_full_ = false;
    uint8_t tdr_ = 0;
    std::deque<uint8_t> from_host_;
    bool rx_scheduled_ = false;
    Time rx_line_free_ = 0;
    std::deque<uint8_t> to_host_;
    uint64_t overruns_ = 0, dropped_ = 0;
};

} // namespace sim
