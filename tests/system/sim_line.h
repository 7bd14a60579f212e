// SPDX-License-Identifier: Apache-2.0
// A board's port seen from the host: its terminal opened as a serial program opens it (raw,
// 8N1), bytes out, bytes back within a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace h7sys {

using h7test::bytes;
using h7test::hex;
using std::chrono::milliseconds;

class Line {
  public:
    // Opens the terminal; throws std::runtime_error when it cannot.
    explicit Line(const std::string &path);
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // The rate this end of the line runs at (a termios speed, B115200 from the start).
    void set_speed(unsigned speed);
    void send(const bytes &data);
    // Up to n bytes, as many as came within the time.
    bytes read(size_t n, milliseconds within);
    // Everything that comes until the line has been quiet for `quiet`.
    bytes read_until_quiet(milliseconds quiet);
    // Sends, then reads n bytes back.
    bytes ask(const bytes &cmd, size_t n, milliseconds within);
    int fd() const { return fd_; } // non-blocking

  private:
    int fd_ = -1;
};

} // namespace h7sys
