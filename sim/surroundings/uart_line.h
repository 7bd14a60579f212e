// SPDX-License-Identifier: Apache-2.0
// A UART line whose two ends may run at different rates: what the receiving end assembles from
// 8N1 frames sent back to back at the sending end's rate, sampled as a receiver samples them
// (the falling edge of a start bit, then each bit at its middle at the receiver's own rate).
// Rates a few per cent apart still come through; further apart the bytes come out garbled,
// and a frame whose stop bit reads low is a framing error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

struct LineByte {
    uint8_t byte;
    bool framing_error;
};

// The line is idle (high) before the first frame and after the last.
std::vector<LineByte> resample(std::span<const uint8_t> sent, uint32_t tx_baud, uint32_t rx_baud);

} // namespace sim
