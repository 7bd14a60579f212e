// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/usart.h"

namespace sim {

Usart::Usart(const char *name, unsigned irq_line, Clock &clock, Nvic &nvic)
    : RegBlock(name, 0x400), line_(irq_line), clock_(clock), nvic_(nvic) {
    define(CR1).on_write = [this](uint32_t, uint32_t &now) {
        value(CR1) = now;
        uint32_t isr = value(ISR);
        if (((now & TXEIE) && (isr & TXE)) || ((now & RXNEIE) && (isr & RXNE)) || ((now & TCIE) && (isr & TC)))
            nvic_.raise(line_);
    };
    define(CR2);
    define(CR3);
    define(BRR, 0, 0xFFFF);
    // Storage only: the guard time, the receiver time-out, the request register, the prescaler.
    define(GTPR);
    define(RTOR);
    define(RQR);
    define(PRESC);
    define(ISR, TXE | TC, 0);
    auto &icr = define(ICR);
    icr.on_write = [this](uint32_t, uint32_t &now) {
        value(ISR) &= ~(now & (PE | FE | NE | ORE | IDLE | TC)); // the flags ICR's bits clear
        now = 0;
    };
    icr.on_read = [](Reg &) { return 0u; };
    auto &rdr = define(RDR, 0, 0);
    rdr.on_read = [this](Reg &r) {
        value(ISR) &= ~RXNE;
        return r.value;
    };
    auto &tdr = define(TDR, 0, 0x1FF);
    tdr.on_write = [this](uint32_t, uint32_t &now) {
        uint32_t cr1 = value(CR1);
        if (!(cr1 & UE) || !(cr1 & TE)) return;
        tdr_ = uint8_t(now);
        tdr_full_ = true;
        value(ISR) &= ~(TXE | TC);
        if (!shifting_) start_shift();
    };
}

uint32_t Usart::baud() {
    if (clocked && !clocked()) return 0;
    uint32_t cr1 = value(CR1), brr = value(BRR);
    uint64_t hz = kernel_hz ? kernel_hz() : 0;
    if (!(cr1 & UE) || brr < 16) return 0;
    return uint32_t(hz / brr);
}

Time Usart::next_frame(LineEnd &line) {
    uint32_t b = baud();
    Time now = clock_.now();
    if (!timed || b == 0) {
        line = {now, 0, 0};
        return now;
    }
    // Straight on from the last frame if its byte came in this microsecond or is still to come.
    if (now > line.at()) line = {now, 0, b};
    else if (line.baud != b) line = {line.at(), 0, b}; // the rate changed under a frame
    // Ten bits, in microseconds at one baud.
    constexpr uint64_t frame = 10 * 1000000ull;
    uint64_t part = line.part + frame % b;
    line.us += frame / b + part / b;
    line.part = part % b;
    return line.at();
}

void Usart::start_shift() {
    uint8_t byte = tdr_;
    tdr_full_ = false;
    shifting_ = true;
    value(ISR) |= TXE;
    if (value(CR1) & TXEIE) nvic_.raise(line_);
    // The line's bytes keep the wall clock's pace, also where fast time skips the flash busy.
    clock_.paced(next_frame(tx_line_), [this, byte] {
        tx_line_.came(clock_.now());
        if (on_host_rx) on_host_rx(byte);
        else to_host_.push_back(byte);
        shifting_ = false;
        if (tdr_full_) {
            start_shift();
        } else {
            value(ISR) |= TC;
            if (value(CR1) & TCIE) nvic_.raise(line_);
        }
    });
}

void Usart::host_send(const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes) from_host_.push_back(b);
    schedule_rx();
}

void Usart::schedule_rx() {
    if (rx_scheduled_ || from_host_.empty()) return;
    rx_scheduled_ = true;
    clock_.paced(next_frame(rx_line_), [this] {
        rx_line_.came(clock_.now());
        rx_scheduled_ = false;
        uint8_t b = from_host_.front();
        from_host_.pop_front();
        if (on_line_rx) on_line_rx(b);
        uint32_t cr1 = value(CR1);
        if ((cr1 & UE) && (cr1 & RE) && baud() != 0) {
            if (value(ISR) & RXNE) {
                value(ISR) |= ORE;
                ++overruns_;
            } else {
                value(RDR) = b;
                value(ISR) |= RXNE;
                if (cr1 & RXNEIE) nvic_.raise(line_);
            }
        } else {
            ++dropped_; // nobody listens on an unconnected line
        }
        schedule_rx();
    });
}

std::vector<uint8_t> Usart::host_take() {
    std::vector<uint8_t> out(to_host_.begin(), to_host_.end());
    to_host_.clear();
    return out;
}

void Usart::reset_uart() {
    reset();
    tdr_full_ = false;
}

} // namespace sim
