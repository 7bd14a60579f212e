// What the simulated board tells its user. Event lines go to standard output, one a line,
// flushed at once, for scripts and tests. A person watching a terminal gets a live status
// line on standard error instead (indicators and locked port), and messages above it.
#pragma once

#include <cstdint>
#include <string>

void print_event(const std::string &line);

class StatusLine {
  public:
    // Live only when standard error is a terminal.
    StatusLine();
    void set_led(unsigned led, bool lit);
    void set_locked(const std::string &port);
    // A message for a person; it never lands inside the status line.
    void message(const std::string &text);
    // Leaves the terminal on a fresh line.
    void close();

  private:
    void draw();

    bool live_;
    bool drawn_ = false;
    bool lit_[2] = {false, false};
    std::string locked_;
};
