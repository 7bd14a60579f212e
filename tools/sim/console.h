// SPDX-License-Identifier: Apache-2.0
// A console of the simulated board: text the board sends (on a port, or through semihosting)
// copied to a file as it comes, or to standard output a line at a time between the event
// lines. Every complete line goes to on_line, where --expect looks for its match.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <regex.h>
#include <string>

// What --expect looks for in a console line: a POSIX extended regular expression.
class Pattern {
  public:
    // Throws std::invalid_argument with the library's complaint.
    explicit Pattern(const std::string &expression);
    ~Pattern();
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;
    bool found_in(const std::string &line) const;

  private:
    regex_t re_;
};

class Console {
  public:
    // Empty `file`: standard output. Throws std::system_error when the file cannot be made.
    explicit Console(const std::string &file = {});
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    void add(const uint8_t *data, size_t n);
    // The last line, unfinished, at the end of the run.
    void flush();

    std::function<void(const std::string &line)> on_line;

  private:
    void line_done();

    FILE *file_ = nullptr;
    std::string line_;
};
