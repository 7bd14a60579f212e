// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/gdb_packet.h"

#include <cstdio>

namespace sim::gdb {

namespace {

constexpr uint8_t interrupt_byte = 0x03, escape = '}';

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '}' and 0x03 become '#' (0x03 XOR 0x20 = 0x23); a '}' at the very end has no partner and stays
// as it is.
std::string unescaped(const std::string &raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        out += raw[i] == escape && i + 1 < raw.size() ? char(raw[++i] ^ 0x20) : raw[i];
    return out;
}

} // namespace

// The state lives in members, so a packet may be split anywhere across calls.
std::vector<Framing::Input> Framing::feed(const uint8_t *bytes, size_t n) {
    std::vector<Input> inputs;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = bytes[i];
        switch (state_) {
        case State::idle:
            if (c == '$') {
                state_ = State::data;
                data_.clear();
                sum_ = 0;
                overflow_ = false;
            } else if (c == interrupt_byte) {
                inputs.push_back({Input::interrupt, {}});
            } else if (c == '-' && ack_ && !last_reply_.empty()) {
                // The stored reply is already framed and goes out again unchanged.
                out_ += last_reply_;
            }
            break;
        case State::data:
            if (c == '#') {
                state_ = State::check1;
            } else if (c == '$') {
                data_.clear();
                sum_ = 0;
                overflow_ = false;
            } else {
                // The sum covers the bytes as received, escapes included, and goes on past
                // max_data so that an overlong packet's checksum can still be verified.
                sum_ = uint8_t(sum_ + c);
                if (data_.size() < max_data) data_ += char(c);
                else overflow_ = true;
            }
            break;
        case State::check1:
            check1_ = c;
            state_ = State::check2;
            break;
        case State::check2:
            end_packet(c, inputs);
            state_ = State::idle;
            break;
        }
    }
    return inputs;
}

void Framing::end_packet(uint8_t second_digit, std::vector<Input> &inputs) {
    int hi = hex_digit(check1_), lo = hex_digit(second_digit);
    // For the data "g" the sum is 0x67, so the digits '6' and '7' match: 6 << 4 | 7.
    bool good = hi >= 0 && lo >= 0 && uint8_t(hi << 4 | lo) == sum_;
    if (ack_) out_ += good ? '+' : '-';
    if (!good) return;
    if (overflow_) inputs.push_back({Input::too_long, {}});
    else inputs.push_back({Input::packet, unescaped(data_)});
}

void Framing::reply(const std::string &data) {
    std::string framed = "$";
    uint8_t sum = 0;
    for (char c : data) {
        // '*' too: GDB would take it for the start of a run-length code.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            framed += char(escape);
            // The checksum counts what is sent: '*' (0x2A) goes out as '}' and 0x0A, adding 0x7D
            // and 0x0A.
            sum = uint8_t(sum + escape);
            c = char(c ^ 0x20);
        }
        framed += c;
        sum = uint8_t(sum + uint8_t(c));
    }
    // Room for '#', two digits and the terminating zero.
    char check[4];
    std::snprintf(check, sizeof check, "#%02x", sum);
    framed += check;
    out_ += framed;
    // Without acknowledgements nothing is kept, and feed takes the empty string as nothing to
    // resend.
    last_reply_ = ack_ ? framed : std::string();
}

} // namespace sim::gdb
