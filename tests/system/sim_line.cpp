// SPDX-License-Identifier: Apache-2.0
#include "system/sim_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace h7sys {

namespace {
using clock_type = std::chrono::steady_clock;

// Never negative, since poll() takes a negative timeout as "wait for ever"; a deadline already
// past gives 0, a single look.
int ms_until(clock_type::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - clock_type::now()).count();
    return left > 0 ? int(left) : 0;
}
} // namespace

Line::Line(const std::string &path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
        // Raw mode keeps the terminal from echoing, translating line ends or acting on control
        // bytes in binary data.
        cfmakeraw(&tio);
        cfsetspeed(&tio, B115200);
        tcsetattr(fd_, TCSANOW, &tio);
    }
}

void Line::set_speed(unsigned speed) {
    termios tio{};
    // TCSANOW switches at once, without waiting for output still queued.
    if (tcgetattr(fd_, &tio) != 0 || cfsetspeed(&tio, speed_t(speed)) != 0 || tcsetattr(fd_, TCSANOW, &tio) != 0)
        throw std::runtime_error("cannot set the line's speed");
}

Line::~Line() { close(fd_); }

void Line::send(const bytes &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            // The descriptor is non-blocking, so a full buffer gives EAGAIN; wait up to 100 ms for
            // room, then try the rest again.
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            throw std::runtime_error("write to the board's terminal failed");
        }
    }
}

bytes Line::read(size_t n, milliseconds within) {
    bytes got;
    auto end = clock_type::now() + within;
    while (got.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms_until(end)) <= 0) break;
        uint8_t buf[4096];
        // Capped at what is still wanted, so later bytes stay queued for the next call.
        ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

bytes Line::read_until_quiet(milliseconds quiet) {
    bytes got;
    for (;;) {
        // Each pass collects for the whole `quiet` window unless 4096 bytes fill it: with 50 ms
        // and one byte at 10 ms, this returns at about 100 ms.
        bytes more = read(4096, quiet);
        if (more.empty()) return got;
        got.insert(got.end(), more.begin(), more.end());
    }
}

// Input left unread from earlier is not dropped and would come first in the answer.
bytes Line::ask(const bytes &cmd, size_t n, milliseconds within) {
    send(cmd);
    return read(n, within);
}

} // namespace h7sys
