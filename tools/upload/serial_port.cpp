// SPDX-License-Identifier: Apache-2.0
#include "serial_port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/core.h>

#include "error.h"

namespace h7upload {

namespace {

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
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return 0;
    }
}

// A CDC-ACM port carries USB bulk transfers, which are checked and retried.
bool is_cdc_acm(const std::string &path) {
    std::error_code ec;
    auto dev = std::filesystem::canonical(path, ec);
    if (ec) return false;
    auto driver = std::filesystem::path("/sys/class/tty") / dev.filename() / "device" / "driver";
    auto target = std::filesystem::read_symlink(driver, ec);
    return !ec && target.filename() == "cdc_acm";
}

int poll_ms(usec t) { return int(std::min<int64_t>((t.count() + 999) / 1000, INT_MAX)); }

} // namespace

void SerialPort::fail(const std::string &what) const {
    throw Error(Exit::port, fmt::format("port {}: {}", path_, what));
}

SerialPort::SerialPort(std::string path, uint32_t baud, bool usb) : path_(std::move(path)), baud_(baud) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        int e = errno;
        if (e == ENOENT) fail("no such port");
        if (e == EBUSY) fail("busy: another program holds it");
        fail(std::strerror(e));
    }
    try {
        if (!isatty(fd_)) fail("not a serial port");
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
            fail(errno == EWOULDBLOCK ? "busy: another program holds it" : std::strerror(errno));
        // Keeps later opens out while the upload runs, not only those that ask for the lock.
        if (ioctl(fd_, TIOCEXCL) != 0) fail(std::strerror(errno));
        set_baud(baud);
        usb_ = usb || is_cdc_acm(path_);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

SerialPort::~SerialPort() {
    if (fd_ < 0) return;
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
}

usec SerialPort::now() { return std::chrono::duration_cast<usec>(std::chrono::steady_clock::now().time_since_epoch()); }

void SerialPort::set_baud(uint32_t baud) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) fail(std::strerror(errno));
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~tcflag_t(CRTSCTS | CSTOPB | PARENB);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t sp = standard_speed(baud);
    if (sp && cfsetspeed(&t, sp) != 0) fail(std::strerror(errno));
    // Bytes already written go out at the old rate.
    if (tcsetattr(fd_, TCSADRAIN, &t) != 0) fail(std::strerror(errno));
    if (!sp && !set_any_baud(fd_, baud)) fail(fmt::format("cannot set {} baud", baud));
    baud_ = baud;
}

void SerialPort::write(std::span<const uint8_t> data) {
    // The bytes' own time on the line at this rate, and a second for the driver.
    auto limit = now() + usec(int64_t(data.size()) * 10 * 1000000 / std::max<uint32_t>(baud_, 1)) + usec(1000000);
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(size_t(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail(fmt::format("write: {}", std::strerror(errno)));
        auto left = limit - now();
        if (left <= usec(0)) fail("write stalled: nothing takes the bytes");
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, poll_ms(left)) < 0 && errno != EINTR) fail(std::strerror(errno));
        if (p.revents & (POLLHUP | POLLERR)) fail("closed");
    }
}

size_t SerialPort::read(std::span<uint8_t> buf, usec timeout) {
    auto limit = now() + timeout;
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) return size_t(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) fail(errno == EIO ? "closed" : std::strerror(errno));
        auto left = limit - now();
        if (left <= usec(0)) return 0;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, poll_ms(left));
        if (r < 0 && errno != EINTR) fail(std::strerror(errno));
        if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
            // What came before the hang-up is still delivered.
            n = ::read(fd_, buf.data(), buf.size());
            if (n > 0) return size_t(n);
            fail("closed");
        }
    }
}

void SerialPort::discard_input() {
    tcflush(fd_, TCIFLUSH);
    uint8_t buf[256];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
}

} // namespace h7upload
