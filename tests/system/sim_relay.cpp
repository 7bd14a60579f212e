// SPDX-License-Identifier: Apache-2.0
#include "system/sim_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace h7sys {

namespace {

constexpr uint8_t OP_PROGRAM = 0x27;

// Bytes after the command byte of the commands a host sends (the program command's depend
// on its length byte); 0 for bytes the board ignores.
size_t argument_bytes(uint8_t op) {
    switch (op) {
    case 0x21:
    case 0x23:
    case 0x29:
    case 0x2C:
    case 0x2E:
    case 0x30:
    case 0x40: return 1;
    case 0x22:
    case 0x28: return 2;
    case 0x2A:
    case 0x2B:
    case 0x33:
    case 0x37: return 5;
    default: return 0;
    }
}

} // namespace

Relay::Relay(const std::string &board_port, Stop stop) : Relay(board_port, Fault{stop}, true) {}
Relay::Relay(const std::string &board_port, Fault fault) : Relay(board_port, fault, false) {}

Relay::Relay(const std::string &board_port, Fault fault, bool hold) : board_(board_port), fault_(fault), hold_(hold) {
    int slave = -1;
    char name[64];
    if (openpty(&host_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    // Raw from the start, so nothing the board says is echoed before the program sets it up.
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    close(slave);
    fcntl(host_, F_SETFL, O_NONBLOCK);
    path_ = name;
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    quit_ = true;
    thread_.join();
    close(host_);
}

bool Relay::wait_stopped(milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!stopped_ && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return stopped_;
}

void Relay::pass(uint8_t b, bytes &out) {
    if (stopped_ && hold_) return;
    bool starts = rest_ == 0;
    if (starts) {
        program_ = b == OP_PROGRAM;
        at_ = 0;
    }
    // The framing followed is the host's, whatever the line makes of the byte.
    bool faulted = !stopped_ && program_ && chunks_ == fault_.at.chunks && at_ == fault_.at.into;
    if (faulted) {
        stopped_ = true;
        if (hold_) return;
        if (fault_.add >= 0) out.push_back(uint8_t(fault_.add));
    }
    if (!(faulted && fault_.drop)) out.push_back(faulted ? uint8_t(b ^ fault_.flip) : b);
    ++at_;
    if (starts) {
        length_next_ = program_;
        rest_ = program_ ? 1 : argument_bytes(b);
    } else if (length_next_) {
        length_next_ = false;
        rest_ = size_t(b) + 1; // the data, then EOC
    } else {
        --rest_;
    }
    if (program_ && rest_ == 0) ++chunks_;
}

void Relay::run() {
    uint8_t buf[512];
    while (!quit_) {
        pollfd p[2] = {{host_, POLLIN, 0}, {board_.fd(), POLLIN, 0}};
        if (poll(p, 2, 20) <= 0) continue;
        if (p[0].revents & POLLIN) {
            ssize_t n = read(host_, buf, sizeof buf);
            bytes out;
            for (ssize_t i = 0; i < n; ++i) pass(buf[i], out);
            if (!out.empty()) board_.send(out);
        } else if (p[0].revents & POLLHUP) {
            // No program has the terminal open (yet, or any more).
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = read(board_.fd(), buf, sizeof buf);
            // What the host no longer reads is lost, as on a line whose far end has gone.
            if (n > 0) (void)!write(host_, buf, size_t(n));
        }
    }
}

} // namespace h7sys
