#include "event_log.h"

#include <unistd.h>

#include <cstdio>

void print_event(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

StatusLine::StatusLine() : live_(isatty(STDERR_FILENO) == 1) {}

void StatusLine::set_led(unsigned led, bool lit) {
    if (led < 1 || led > 2 || lit_[led - 1] == lit) return;
    lit_[led - 1] = lit;
    draw();
}

void StatusLine::set_locked(const std::string &port) {
    locked_ = port;
    draw();
}

void StatusLine::message(const std::string &text) {
    if (drawn_) std::fputs("\r\033[K", stderr);
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    drawn_ = false;
    draw();
}

void StatusLine::close() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
    live_ = false;
    std::fflush(stderr);
}

void StatusLine::draw() {
    if (!live_) return;
    auto led = [this](unsigned i) { return lit_[i] ? "\033[1;32m●\033[0m" : "○"; };
    std::fprintf(stderr, "\r\033[K  activity %s  status %s  port %s", led(0), led(1),
                 locked_.empty() ? "(not locked)" : locked_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}
