// SPDX-License-Identifier: Apache-2.0
#include "event_log.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The status line an event line must not run into; there is one per run.
StatusLine *status_line = nullptr;

} // namespace

// drawn_ is set only while standard error is a terminal, so the isatty() test of standard output
// completes the condition: with output sent to a file, the status line stays where it is.
void print_event(const std::string &line) {
    // On a terminal shared with standard error, the line takes the status line's place.
    bool shared = status_line && status_line->drawn_ && isatty(STDOUT_FILENO) == 1;
    if (shared) status_line->erase();
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (shared) status_line->draw();
}

StatusLine::StatusLine() : live_(isatty(STDERR_FILENO) == 1) { status_line = this; }

StatusLine::~StatusLine() {
    // The pointer is cleared only if it still names this object, so a status line made later keeps
    // its place.
    if (status_line == this) status_line = nullptr;
}

void StatusLine::set_led(unsigned led, bool lit) {
    // Indicators count from 1. An unchanged state returns early and costs no redraw.
    if (led < 1 || led > 2 || lit_[led - 1] == lit) return;
    lit_[led - 1] = lit;
    draw();
}

void StatusLine::set_locked(const std::string &port) {
    locked_ = port;
    draw();
}

void StatusLine::message(const std::string &text) {
    erase();
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    draw();
}

void StatusLine::close() {
    erase();
    // From here draw() does nothing, so a later message() or set_led() cannot bring the line back.
    live_ = false;
}

void StatusLine::erase() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void StatusLine::draw() {
    if (!live_) return;
    auto led = [this](unsigned i) { return lit_[i] ? "\033[1;32m●\033[0m" : "○"; };
    std::fprintf(stderr, "\r\033[K  activity %s  status %s  port %s", led(0), led(1),
                 locked_.empty() ? "(not locked)" : locked_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ByteTrace::add(const char *who, const char *port, const uint8_t *data, size_t n, sim::Time at) {
    if (n == 0) return;
    // The names are compared as pointers, so a caller must pass the same pointer each time for
    // bytes to share a line. The flush comes before the assignments because it prints the old
    // group's fields. Times 4999 and 5000 fall in milliseconds 4 and 5, hence on two lines.
    if (who != who_ || port != port_ || at / 1000 != ms_) flush();
    who_ = who;
    port_ = port;
    ms_ = at / 1000;
    for (size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(hex_), " {:02X}", data[i]);
}

void ByteTrace::flush() {
    if (hex_.empty()) return;
    print_event(fmt::format("{} {}{} t={}", who_, port_, hex_, ms_));
    hex_.clear();
}

void ByteTrace::advance(sim::Time now) {
    if (!hex_.empty() && now / 1000 != ms_) flush();
}
