// SPDX-License-Identifier: Apache-2.0
// The GDB remote protocol's framing, apart from what the packets mean: `$data#cc` with its
// acknowledgements, the interrupt byte (0x03) between packets, and the escapes of binary
// data ('}' and the byte XOR 0x20). Bytes in, packets out, replies framed for the wire; the
// server feeds it what it reads from its socket.
//
// A packet whose checksum is wrong (or not two hex digits) is answered with '-', so the
// client sends it again. One longer than max_data is read to its end and dropped: the caller
// answers it with an error, since sending it again would not make it fit. A '$' inside a
// packet starts a new one. Other bytes between packets are ignored. After no_ack() neither
// side acknowledges, and a bad packet is dropped without a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::gdb {

class Framing {
  public:
    // The most packet data taken, as the server advertises it (PacketSize): GDB counts the
    // '$' and the checksum in it, so anything it sends fits.
    static constexpr size_t max_data = 0x4000;

    struct Input {
        enum Kind { packet, interrupt, too_long } kind;
        std::string data; // a packet's data with its escapes undone
    };

    // What the client asked for in these bytes, in order. The acknowledgements go to the
    // output.
    std::vector<Input> feed(const uint8_t *bytes, size_t n);
    // A reply for the wire: escaped, framed and kept for a retransmission ('-').
    void reply(const std::string &data);
    // From now on, no acknowledgements (QStartNoAckMode, once its reply is out).
    void no_ack() { ack_ = false; }
    // What is to be sent: acknowledgements, replies, retransmissions.
    std::string take_output() { return std::exchange(out_, {}); }
    // A new connection: nothing half read, acknowledgements on.
    void reset() { *this = Framing(); }

  private:
    enum class State { idle, data, check1, check2 };
    void end_packet(uint8_t second_digit, std::vector<Input> &inputs);

    State state_ = State::idle;
    std::string data_;
    uint8_t sum_ = 0;
    uint8_t check1_ = 0;
    bool overflow_ = false;
    bool ack_ = true;
    std::string last_reply_;
    std::string out_;
};

} // namespace sim::gdb
