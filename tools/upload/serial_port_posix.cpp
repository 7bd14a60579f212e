// SPDX-License-Identifier: Apache-2.0
// The serial port on any POSIX system: termios, an advisory lock and TIOCEXCL, poll().
#include "serial_port.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/core.h>

#include "discovery.h"
#include "serial_baud.h"

namespace h7upload {

// Drives a serial port through a non-blocking descriptor, so that waiting for data or for room
// happens in poll, bounded by a deadline on the steady clock. The constructor opens the port,
// claims it and then calls set_baud, which also puts the terminal into raw mode; reads and writes
// rely on that. Failures leave through fail as Error(Exit::port), while a read that runs out of
// time returns 0.
struct SerialPort::Handle {
    int fd = -1;
};

namespace {

// The rates with a termios constant; beyond 230400 POSIX names none, so each is taken where
// the system defines it.
speed_t standard_speed(uint32_t baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B500000
    case 500000: return B500000;
#endif
#ifdef B576000
    case 576000: return B576000;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
#ifdef B1000000
    case 1000000: return B1000000;
#endif
#ifdef B1152000
    case 1152000: return B1152000;
#endif
#ifdef B1500000
    case 1500000: return B1500000;
#endif
#ifdef B2000000
    case 2000000: return B2000000;
#endif
#ifdef B2500000
    case 2500000: return B2500000;
#endif
#ifdef B3000000
    case 3000000: return B3000000;
#endif
#ifdef B3500000
    case 3500000: return B3500000;
#endif
#ifdef B4000000
    case 4000000: return B4000000;
#endif
    // 0 tells set_baud that the rate has no constant and has to go through set_any_baud.
    default: return 0;
    }
}

// Rounds up, so 1 us becomes 1 ms and 1500 us become 2 ms. Rounding down would turn a short
// remainder into 0 and make the caller's loop spin.
int poll_ms(usec t) { return int(std::min<int64_t>((t.count() + 999) / 1000, INT_MAX)); }

} // namespace

SerialPort::SerialPort(std::string path, uint32_t baud, bool usb)
    : path_(std::move(path)), handle_(std::make_unique<Handle>()), baud_(baud) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the program's controlling terminal.
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) fail(port_says::missing);
        // An open is refused this way when another program has set TIOCEXCL on the terminal.
        if (e == EBUSY) fail(port_says::busy);
        fail(std::strerror(e));
    }
    // Stored before the set-up below, because set_baud takes the descriptor from the handle.
    handle_->fd = fd;
    // The destructor does not run for a constructor that throws, so the descriptor is closed here;
    // that also releases the lock.
    try {
        if (!isatty(fd)) fail(port_says::not_serial);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) fail(errno == EWOULDBLOCK ? port_says::busy : std::strerror(errno));
        // Keeps later opens out while the upload runs, not only those that ask for the lock.
        if (ioctl(fd, TIOCEXCL) != 0) fail(std::strerror(errno));
        set_baud(baud);
        usb_ = usb || carries_usb(path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

SerialPort::~SerialPort() {
    // Exclusive mode belongs to the terminal, not to this descriptor, and could outlast the close
    // if something else still has it open.
    ioctl(handle_->fd, TIOCNXCL);
    ::close(handle_->fd);
}

void SerialPort::set_baud(uint32_t baud) {
    int fd = handle_->fd;
    termios t{};
    if (tcgetattr(fd, &t) != 0) fail(std::strerror(errno));
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, so an adapter without a carrier signal works; CREAD
    // turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~tcflag_t(CRTSCTS | CSTOPB | PARENB);
    // With both at 0 a read returns at once, with 0 bytes if nothing has come. The read loop takes
    // that as "wait", not as the end.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t sp = standard_speed(baud);
    if (sp && cfsetspeed(&t, sp) != 0) fail(std::strerror(errno));
    // Bytes already written go out at the old rate.
    if (tcsetattr(fd, TCSADRAIN, &t) != 0) fail(std::strerror(errno));
    // Comes after tcsetattr, which would otherwise put back the speed held in t.
    if (!sp && !set_any_baud(fd, baud)) fail(fmt::format("cannot set {} baud", baud));
    // Changed once the rate is in force, since write derives its time limit from it.
    baud_ = baud;
}

void SerialPort::write(std::span<const uint8_t> data) {
    int fd = handle_->fd;
    // One limit covers the whole buffer and partial writes do not extend it: 1152 bytes at 115200
    // baud get 0.1 s plus the second, 1.1 s.
    auto limit = now() + write_limit(data.size(), baud_);
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(size_t(n));
            continue;
        }
        // EIO: the terminal's far end went away, as a read sees it.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            fail(errno == EIO ? port_says::closed : fmt::format("write: {}", std::strerror(errno)));
        auto left = limit - now();
        if (left <= usec(0)) fail(port_says::stalled);
        // revents starts at 0, so a poll cut short by a signal shows no hang-up and the loop tries
        // again.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, poll_ms(left)) < 0 && errno != EINTR) fail(std::strerror(errno));
        if (p.revents & (POLLHUP | POLLERR)) fail(port_says::closed);
    }
}

size_t SerialPort::read(std::span<uint8_t> buf, usec timeout) {
    int fd = handle_->fd;
    auto limit = now() + timeout;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) return size_t(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail(errno == EIO ? port_says::closed : std::strerror(errno));
        auto left = limit - now();
        // Checked after the read, so a zero timeout still collects what has already arrived.
        if (left <= usec(0)) return 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, poll_ms(left));
        if (r < 0 && errno != EINTR) fail(std::strerror(errno));
        if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
            // What came before the hang-up is still delivered.
            n = ::read(fd, buf.data(), buf.size());
            if (n > 0) return size_t(n);
            fail(port_says::closed);
        }
    }
}

void SerialPort::discard_input() {
    int fd = handle_->fd;
    tcflush(fd, TCIFLUSH);
    uint8_t buf[256];
    // Takes what the flush left or what came since. The loop ends at the first read without data,
    // an error included, which is not reported here.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

} // namespace h7upload
