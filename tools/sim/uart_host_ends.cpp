// SPDX-License-Identifier: Apache-2.0
#include "uart_host_ends.h"

#include "sim/surroundings/uart_line.h"

namespace {

// What a serial adapter hands its host at most at a time of a stream of frames.
constexpr size_t packet = 64;

// A byte with a framing error as the host's terminal hands it on: as it came unless parity
// checking is on, then dropped, marked FF 00 before it, or turned into 0.
std::vector<uint8_t> as_delivered(const std::vector<sim::LineByte> &got, const sim::PtyBridge::HostLine &h) {
    std::vector<uint8_t> out;
    for (const auto &r : got) {
        if (!r.framing_error || !h.check_parity) {
            out.push_back(r.byte);
        } else if (h.mark_errors) {
            out.insert(out.end(), {0xFF, 0x00, r.byte});
        } else if (!h.ignore_errors) {
            out.push_back(0x00);
        }
    }
    return out;
}

} // namespace

// Rates within 1 % of each other keep every bit well inside its cell.
bool UartHostEnds::mismatched(unsigned port) {
    uint32_t host = bridge_.host_line(port).baud, uart = uarts_[port]->baud();
    return host && uart && uint64_t(host > uart ? host - uart : uart - host) * 100 > uart;
}

std::vector<uint8_t> UartHostEnds::to_board(unsigned port, const std::vector<uint8_t> &sent) {
    if (!mismatched(port)) return sent;
    std::vector<uint8_t> got;
    for (const auto &r : sim::resample(sent, bridge_.host_line(port).baud, uarts_[port]->baud())) got.push_back(r.byte);
    return got;
}

void UartHostEnds::to_host(unsigned port, uint8_t byte) {
    Held &h = held_[port];
    if (!mismatched(port)) {
        hand_on(port);
        h.burst.push_back(byte);
        h.end = clock_.now();
        if (!uarts_[port]->tx_follows() || h.burst.size() >= packet) send_burst(port);
        return;
    }
    send_burst(port);
    if (!h.bytes.empty() && quiet(port)) hand_on(port);
    h.bytes.push_back(byte);
    h.end = clock_.now();
}

void UartHostEnds::send_burst(unsigned port) {
    Held &h = held_[port];
    bridge_.send(port, h.burst.data(), h.burst.size());
    h.burst.clear();
}

bool UartHostEnds::quiet(unsigned port) {
    uint32_t baud = uarts_[port]->baud();
    return baud == 0 || clock_.now() > held_[port].end + 10000000 / baud + 1;
}

void UartHostEnds::flush(bool all) {
    for (unsigned p = 0; p < held_.size(); ++p) {
        if (!held_[p].burst.empty() && (all || quiet(p))) send_burst(p); // a reset cut it short
        if (!held_[p].bytes.empty() && (all || quiet(p))) hand_on(p);
    }
}

void UartHostEnds::hand_on(unsigned port) {
    Held &h = held_[port];
    if (h.bytes.empty()) return;
    const auto &host = bridge_.host_line(port);
    auto out = as_delivered(sim::resample(h.bytes, uarts_[port]->baud(), host.baud), host);
    h.bytes.clear();
    bridge_.send(port, out.data(), out.size());
}
