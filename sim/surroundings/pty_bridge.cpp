// SPDX-License-Identifier: Apache-2.0
#include "sim/surroundings/pty_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace sim {

namespace {

// Output a program does not read stays queued up to this much, like a host's serial buffer;
// beyond it the line just goes on without it.
constexpr size_t max_queued_output = 1 << 20;

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

} // namespace

struct PtyBridge::Term {
    int master = -1;
    std::string path;
    Port port;
    bool listening = false;
    std::vector<uint8_t> out;
    size_t out_pos = 0;
    std::vector<uint8_t> in;
    HostLine host;

    // The program closed the terminal: what it left unread would greet the next one, so it
    // goes, with what is still queued for it.
    void hang_up() {
        if (!listening) return;
        listening = false;
        out.clear();
        out_pos = 0;
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return;
        tcflush(fd, TCIFLUSH);
        close(fd);
    }
};

PtyBridge::PtyBridge() : opens_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

PtyBridge::~PtyBridge() {
    for (auto &t : terms_) close(t->master);
    if (opens_ >= 0) close(opens_);
}

size_t PtyBridge::add(Port port) {
    auto t = std::make_unique<Term>();
    t->port = std::move(port);
    t->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (t->master < 0) fail("posix_openpt");
    if (grantpt(t->master) != 0 || unlockpt(t->master) != 0) {
        close(t->master);
        fail("unlockpt");
    }
    const char *name = ptsname(t->master);
    if (!name) {
        close(t->master);
        fail("ptsname");
    }
    t->path = name;
    // Raw: no echo and no translation, so every byte crosses as sent. Set through the master,
    // it is the terminal's setting and outlives every program that opens it.
    termios tio{};
    if (tcgetattr(t->master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(t->master, TCSANOW, &tio);
    }
    // A terminal that was never opened does not show a hang-up on the master; one open and
    // close makes "nobody listens" visible from the start.
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        close(t->master);
        fail("open pseudo-terminal");
    }
    close(slave);
    if (opens_ >= 0) inotify_add_watch(opens_, name, IN_OPEN);
    terms_.push_back(std::move(t));
    return terms_.size() - 1;
}

const std::string &PtyBridge::path(size_t i) const { return terms_.at(i)->path; }

void PtyBridge::send(size_t i, const uint8_t *data, size_t n) {
    Term &t = *terms_.at(i);
    size_t queued = t.out.size() - t.out_pos;
    size_t keep = t.listening ? std::min(n, max_queued_output - std::min(queued, max_queued_output)) : 0;
    t.out.insert(t.out.end(), data, data + keep);
}

void PtyBridge::refresh() {
    std::vector<pollfd> fds;
    for (auto &t : terms_) fds.push_back({t->master, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 0) < 0) return;
    for (size_t i = 0; i < terms_.size(); ++i) {
        Term &t = *terms_[i];
        t.host = read_host_line(t.master);
        bool hup = fds[i].revents & (POLLHUP | POLLERR);
        if (hup) t.hang_up();
        else t.listening = true;
        // What a program wrote before it closed the terminal still counts.
        if (fds[i].revents & POLLIN) read_input(t);
    }
}

void PtyBridge::read_input(Term &t) {
    size_t room = t.port.room ? t.port.room() : 0;
    if (room <= t.in.size()) return;
    uint8_t buf[4096];
    ssize_t n = read(t.master, buf, std::min(sizeof buf, room - t.in.size()));
    if (n > 0) {
        last_traffic_ = std::chrono::steady_clock::now();
        t.in.insert(t.in.end(), buf, buf + n);
        t.host = read_host_line(t.master); // the rate these bytes were sent at
    } else if (n < 0 && errno == EIO) t.hang_up();
}

void PtyBridge::write_output(Term &t) {
    while (t.listening && t.out_pos < t.out.size()) {
        ssize_t n = write(t.master, t.out.data() + t.out_pos, t.out.size() - t.out_pos);
        if (n <= 0) {
            if (n < 0 && errno == EIO) t.hang_up();
            break;
        }
        t.out_pos += size_t(n);
        last_traffic_ = std::chrono::steady_clock::now();
    }
    if (t.out_pos == t.out.size()) {
        t.out.clear();
        t.out_pos = 0;
    }
}

bool PtyBridge::wait(int64_t timeout_us, const std::vector<int> &also) {
    // Whether a program opened or closed a terminal needs looking at only now and then; the
    // terminals in use are polled below.
    auto now = std::chrono::steady_clock::now();
    if (now >= next_refresh_ || opened()) {
        refresh();
        next_refresh_ = now + refresh_interval;
    }
    bool held = false;
    std::vector<pollfd> fds;
    std::vector<Term *> polled;
    for (auto &t : terms_) {
        write_output(*t);
        held = held || !t->in.empty();
        // A terminal nobody has open shows a hang-up at once; it is not waited on.
        if (!t->listening) continue;
        short events = 0;
        if (t->port.room && t->port.room() > t->in.size()) events |= POLLIN;
        if (t->out_pos < t->out.size()) events |= POLLOUT;
        fds.push_back({t->master, events, 0});
        polled.push_back(t.get());
    }
    for (int fd : also) fds.push_back({fd, POLLIN, 0});
    if (opens_ >= 0) fds.push_back({opens_, POLLIN, 0}); // a program opening a terminal
    if (held || timeout_us < 0) timeout_us = 0;
    timespec ts{time_t(timeout_us / 1000000), long(timeout_us % 1000000) * 1000};
    if (ppoll(fds.data(), fds.size(), &ts, nullptr) > 0) {
        for (size_t i = polled.size(); i < fds.size(); ++i)
            if (fds[i].revents) last_traffic_ = std::chrono::steady_clock::now();
        for (size_t i = 0; i < polled.size(); ++i) {
            Term &t = *polled[i];
            if (fds[i].revents & POLLIN) read_input(t);
            if (fds[i].revents & POLLOUT) write_output(t);
            if (fds[i].revents & (POLLHUP | POLLERR) && !(fds[i].revents & POLLIN)) t.hang_up();
        }
        if (opens_ >= 0 && fds.back().revents && opened()) refresh();
    }
    for (auto &t : terms_) held = held || !t->in.empty();
    return held;
}

bool PtyBridge::opened() {
    alignas(inotify_event) char buf[4096];
    bool any = false;
    while (opens_ >= 0 && read(opens_, buf, sizeof buf) > 0) any = true;
    if (any) last_traffic_ = std::chrono::steady_clock::now();
    return any;
}

const PtyBridge::HostLine &PtyBridge::host_line(size_t i) const { return terms_.at(i)->host; }

bool PtyBridge::has_output() const {
    for (const auto &t : terms_)
        if (t->out_pos < t->out.size()) return true;
    return false;
}

void PtyBridge::deliver() {
    for (auto &t : terms_) {
        if (t->in.empty()) continue;
        std::vector<uint8_t> bytes;
        bytes.swap(t->in);
        t->port.deliver(bytes);
    }
}

std::optional<bool> PtyBridge::unread(const Term &t) {
    // What the program has not read sits in the terminal's input queue, or is still on its way
    // there: a poll of the terminal moves it there first, where FIONREAD alone would miss it.
    int fd = open(t.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt; // held exclusively by the program
    pollfd p{fd, POLLIN, 0};
    bool pending = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    close(fd);
    return pending;
}

void PtyBridge::drain(int64_t timeout_us) {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
    for (;;) {
        refresh();
        bool pending = false;
        for (auto &t : terms_) {
            write_output(*t);
            // A terminal that cannot be asked counts as unread until its program closes it.
            pending = pending || (t->listening && (t->out_pos < t->out.size() || unread(*t).value_or(true)));
        }
        if (!pending || std::chrono::steady_clock::now() >= end) return;
        timespec ts{0, 2000000};
        nanosleep(&ts, nullptr);
    }
}

} // namespace sim
