// SPDX-License-Identifier: Apache-2.0
#include "watchers.h"

#include "bootloader/bl_protocol_wire.h"

namespace {

using namespace wire;

// Turns pin history, UART divisors and line traffic into events. The two poll methods compare what
// they see with the state they last reported and return only the differences. The lock watch is
// fed the bytes of both directions instead, and remembers just enough of each line to recognise
// one reply ending.
constexpr unsigned led_pins[2] = {10, 11};
constexpr uint32_t standard_rates[] = {1200,   2400,   4800,    9600,    14400,   19200,   38400,
                                       57600,  76800,  115200,  128000,  230400,  250000,  460800,
                                       500000, 921600, 1000000, 1500000, 2000000, 3000000, 4000000};

} // namespace

std::vector<LedWatch::Change> LedWatch::poll() {
    std::vector<Change> out;
    const auto &history = gpio_.history();
    for (; seen_ < history.size(); ++seen_) {
        const auto &e = history[seen_];
        for (unsigned i = 0; i < 2; ++i) {
            if (e.pin != led_pins[i]) continue;
            bool lit = !e.level && gpio_.mode(e.pin) == 1;
            if (lit == lit_[i]) continue;
            lit_[i] = lit;
            out.push_back({e.time, i + 1, lit});
        }
    }
    return out;
}

uint32_t BaudWatch::nominal(uint64_t kernel_hz, uint32_t brr) {
    for (uint32_t rate : standard_rates) {
        // Divides with rounding to nearest, then compares divisors: at 64 MHz, 115200 gives 556,
        // so a brr of 556 is named 115200 and not the computed 115108. If several rates share a
        // divisor, the lowest wins.
        if ((kernel_hz + rate / 2) / rate == brr) return rate;
    }
    return uint32_t((kernel_hz + brr / 2) / brr);
}

std::vector<BaudWatch::Change> BaudWatch::poll() {
    std::vector<Change> out;
    for (unsigned p = 0; p < uarts_.size(); ++p) {
        if (!uarts_[p] || uarts_[p]->baud() == 0) continue;
        sim::Usart &u = *uarts_[p];
        uint32_t rate = nominal(u.kernel_hz(), u.value(sim::Usart::BRR));
        if (rate == reported_[p]) continue;
        reported_[p] = rate;
        out.push_back({p, rate});
    }
    return out;
}

void LockWatch::host_sent(unsigned port, const std::vector<uint8_t> &bytes) {
    Line &l = lines_.at(port);
    // The last two bytes outlive the call, so a boot command split over two calls is still
    // recognised.
    for (uint8_t b : bytes) {
        l.host_last[0] = l.host_last[1];
        l.host_last[1] = b;
    }
}

bool LockWatch::board_sent(unsigned port, uint8_t byte) {
    Line &l = lines_.at(port);
    bool ends_ok = l.board_prev_sync && byte == RSP_OK;
    // Updated only after ends_ok has used the previous byte's state.
    l.board_prev_sync = byte == RSP_SYNC;
    if (locked_ || !ends_ok) return false;
    if (l.host_last[0] == OP_BOOT && l.host_last[1] == EOC) return false;
    locked_ = port;
    return true;
}
