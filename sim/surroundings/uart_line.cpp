// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/uart_line.h"

#include <cmath>

namespace sim {

std::vector<LineByte> resample(std::span<const uint8_t> sent, uint32_t tx_baud, uint32_t rx_baud) {
    std::vector<LineByte> out;
    if (tx_baud == 0 || rx_baud == 0) return out;
    const int64_t bits = int64_t(sent.size()) * 10;
    // The level of the sender's bit j: start 0, data least significant first, stop 1, idle 1.
    auto bit = [&](int64_t j) {
        if (j < 0 || j >= bits) return true;
        int64_t k = j % 10;
        if (k == 0) return false;
        if (k == 9) return true;
        return bool((sent[size_t(j / 10)] >> (k - 1)) & 1);
    };
    // Times in sender bits; the receiver's bit is tx/rx of them.
    const double rx_bit = double(tx_baud) / double(rx_baud);
    auto level = [&](double t) { return bit(int64_t(std::floor(t))); };
    double t = 0;
    for (;;) {
        // The next falling edge: a low sender bit after a high one, at or after t.
        int64_t j = int64_t(std::ceil(t));
        while (j < bits && !(bit(j - 1) && !bit(j))) ++j;
        if (j >= bits) return out;
        double start = double(j);
        if (level(start + rx_bit / 2)) { // a glitch, not a start bit
            t = start + rx_bit / 2;
            continue;
        }
        uint8_t byte = 0;
        for (int i = 0; i < 8; ++i)
            if (level(start + rx_bit * (1.5 + i))) byte |= uint8_t(1u << i);
        bool stop = level(start + rx_bit * 9.5);
        out.push_back({byte, !stop});
        t = start + rx_bit * 9.5;
    }
}

} // namespace sim
