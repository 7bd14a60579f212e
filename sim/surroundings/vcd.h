// SPDX-License-Identifier: Apache-2.0
// The board's pins as a value-change dump, the file a logic analyser saves: one-bit wires in
// simulated time, which GTKWave and PulseView open and sigrok's decoders read.
//
// Changes may come out of order by up to `horizon` (a UART frame is known only once its stop
// bit has passed); they are held, sorted, and written once simulated time is past them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/chip/clock.h"

namespace sim {

class VcdWriter {
  public:
    // The file's time unit. Fine enough for a bit at 2 Mbaud to span five units, coarse
    // enough that a decoder's sample stream over seconds stays small.
    static constexpr uint64_t unit_ns = 100;
    static constexpr Time horizon = ms(20);

    // Throws std::system_error when the file cannot be written.
    explicit VcdWriter(const std::string &path);
    ~VcdWriter(); // writes what is held
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // Declares a wire and its level at time 0; every wire comes before the first change.
    unsigned wire(const std::string &name, bool initial);
    // The wire is at `level` from t_ns on.
    void change(uint64_t t_ns, unsigned wire, bool level);
    // An 8N1 frame on a UART line from start_ns: start bit, eight data bits least significant
    // first, stop bit, each 1/baud long.
    void uart_frame(unsigned wire, uint64_t start_ns, uint32_t baud, uint8_t byte);
    // Simulated time stands at `now`: what lies more than `horizon` back is written.
    void advance(Time now);

  private:
    struct Change {
        uint64_t unit;
        uint64_t seq;
        unsigned wire;
        bool level;
    };
    void write_header();
    void write_before(uint64_t unit);

    std::FILE *f_;
    std::vector<std::string> names_;
    std::vector<bool> level_;
    std::vector<Change> held_;
    uint64_t seq_ = 0;
    uint64_t written_to_ = 0; // units before this are in the file
    uint64_t last_stamp_ = UINT64_MAX;
    Time next_flush_ = 0;
    bool header_ = false;
};

} // namespace sim
