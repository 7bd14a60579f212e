// SPDX-License-Identifier: Apache-2.0
// A host program's line to a board port through the test. The program gets a terminal of its
// own; the relay passes its bytes to the board's port and the board's back, and follows the
// host's commands as the upload protocol frames them, so that at a chosen place of the program
// phase it can hold the host's stream back (the board then sees the host stop there) or put
// one fault on the line, as a noisy UART does: a byte's bits flipped, the byte lost, or a byte
// added before it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "system/sim_line.h"

namespace h7sys {

class Relay {
  public:
    // Where the host's stream stops: after `chunks` whole program commands and `into` bytes
    // of the next one (0: at the boundary between two chunks).
    struct Stop {
        size_t chunks;
        size_t into;
    };

    struct Fault {
        Stop at;
        uint8_t flip = 0; // bits flipped
        bool drop = false;
        int add = -1; // a byte added before it
    };

    // Opens a terminal for the host program and the board's port; throws std::runtime_error.
    Relay(const std::string &board_port, Stop stop);
    Relay(const std::string &board_port, Fault fault);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // The terminal to give the host program as its port.
    const std::string &path() const { return path_; }
    // True once the host has sent past the stop and the relay holds the rest back, or the
    // fault has been put on the line.
    bool wait_stopped(milliseconds within);

  private:
    Relay(const std::string &board_port, Fault fault, bool hold);
    void run();
    // Takes one byte of the host's stream to `out`, as the line carries it.
    void pass(uint8_t b, bytes &out);

    Line board_;
    int host_ = -1; // master side of the host program's terminal
    std::string path_;
    Fault fault_;
    bool hold_; // at the stop, rather than a fault
    // The framing of the host's stream: bytes still to come of the command under way, and
    // whether it is a program command; program commands seen and bytes of the current one.
    size_t rest_ = 0, chunks_ = 0, at_ = 0;
    bool program_ = false, length_next_ = false;
    std::atomic<bool> stopped_{false}, quit_{false};
    std::thread thread_;
};

} // namespace h7sys
