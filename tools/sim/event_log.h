// SPDX-License-Identifier: Apache-2.0
// What the simulated board tells its user. Event lines go to standard output, one a line,
// flushed at once, for scripts and tests. A person watching a terminal gets a live status
// line on standard error instead (indicators and locked port), and messages above it; an
// event line that goes to the same terminal first erases the status line, which is drawn
// again below it.
#pragma once

#include <cstdint>
#include <string>

#include "sim/chip/clock.h"

void print_event(const std::string &line);

class StatusLine {
  public:
    // Live only when standard error is a terminal.
    StatusLine();
    ~StatusLine();
    StatusLine(const StatusLine &) = delete;
    StatusLine &operator=(const StatusLine &) = delete;

    void set_led(unsigned led, bool lit);
    void set_locked(const std::string &port);
    // A message for a person; it never lands inside the status line.
    void message(const std::string &text);
    // Leaves the terminal on a fresh line.
    void close();

  private:
    friend void print_event(const std::string &line);
    void erase();
    void draw();

    bool live_;
    bool drawn_ = false;
    bool lit_[2] = {false, false};
    std::string locked_;
};

// The bytes that cross the ports, both ways, as event lines: "host PORT XX.. t=MS" for what
// a host sent, "board PORT XX.. t=MS" for what the board sent. Bytes of one port and
// direction within the same millisecond share a line.
class ByteTrace {
  public:
    void add(const char *who, const char *port, const uint8_t *data, size_t n, sim::Time at);
    // Prints what is held, so that a line printed next stays in time order.
    void flush();
    // Prints a group once simulated time has left its millisecond.
    void advance(sim::Time now);

  private:
    const char *who_ = nullptr, *port_ = nullptr;
    sim::Time ms_ = 0;
    std::string hex_;
};
