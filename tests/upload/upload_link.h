// SPDX-License-Identifier: Apache-2.0
// The uploader's link to a port of the simulated board, for in-process tests and the
// benchmark. Its waits let the board's virtual time pass; nothing sleeps on the wall clock.
//
// It keeps what the host sent and where in that stream each reply was read, and it can
// lose, change or add a byte on its way to the board, as a noisy UART line does. On a UART
// whose two ends run at rates more than 3% apart, nothing gets through either way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "commands.h"
#include "harness/served.h"
#include "transport.h"

namespace h7test {

// A raw binary image of these bytes at the area's base.
inline h7upload::Image image_of(const bytes &b) {
    return h7upload::make_image("raw binary", {{h7upload::app_base, b}});
}

// The first `n` bytes of the board's application area, as its flash cells hold them.
inline bytes area(Board &b, size_t n) {
    auto &c = b.chip.flash.cells();
    size_t at = h7upload::app_base - sim::Flash::mem_base;
    return bytes(c.begin() + long(at), c.begin() + long(at + n));
}

class BoardLink : public h7upload::Transport {
  public:
    BoardLink(Board &b, Port p) : b_(b), p_(p) {}

    // Called for each byte the host sends, with its index in the stream: false drops it.
    std::function<bool(size_t index, uint8_t &byte)> line;
    // A byte the line adds before the host's byte `index`, or none (-1).
    std::function<int(size_t index)> insert;
    // A board that went dark behind a port that stays: nothing crosses either way.
    bool silent = false;
    // A port that hung up: read() and write() fail.
    bool hung_up = false;
    // The next reply reaches the host this much later than the board sent it (a loaded
    // host); taken by that reply.
    h7upload::usec hold{};

    bytes sent;
    // Every byte the host read, with how many bytes it had sent by then.
    struct Rx {
        uint8_t byte;
        size_t sent_before;
    };
    std::vector<Rx> received;

    std::string name() const override { return port_name(p_); }
    bool reliable() const override { return p_ == Port::usb; }
    h7upload::usec now() override { return h7upload::usec(int64_t(b_.now())); }

    void write(std::span<const uint8_t> data) override {
        if (hung_up) closed();
        bytes out;
        for (uint8_t c : data) {
            size_t i = sent.size();
            sent.push_back(c);
            if (int extra = insert ? insert(i) : -1; extra >= 0) out.push_back(uint8_t(extra));
            if (!line || line(i, c)) out.push_back(c);
        }
        if (!out.empty() && in_step() && !silent) b_.send(p_, out);
    }

    size_t read(std::span<uint8_t> buf, h7upload::usec timeout) override {
        if (hung_up) closed();
        if (rx_.empty()) {
            auto until = b_.now() + Time(std::max<int64_t>(timeout.count(), 0));
            b_.run_until(until, [&] { return b_.available(p_) > 0; });
            if (hold.count() && b_.available(p_)) {
                auto held = b_.now() + Time(hold.count());
                hold = {};
                b_.run_until(held);
                if (held > until) return 0; // the time-out came first
            }
            pull();
        }
        size_t n = std::min(buf.size(), rx_.size());
        if (n) std::memcpy(buf.data(), rx_.data(), n);
        rx_.erase(rx_.begin(), rx_.begin() + long(n));
        for (size_t i = 0; i < n; ++i) received.push_back({buf[i], sent.size()});
        return n;
    }

    void discard_input() override {
        pull();
        rx_.clear();
    }
    void set_baud(uint32_t baud) override { baud_ = baud; }
    uint32_t baud() const override { return baud_; }

    // What the host sent after the first reply read that ended in `status` (RSP_FAILED,
    // RSP_INVALID); empty if no such reply came.
    bytes sent_after_first(uint8_t status) const {
        for (size_t i = 0; i + 1 < received.size(); ++i)
            if (received[i].byte == 0x12 && received[i + 1].byte == status)
                return bytes(sent.begin() + long(received[i + 1].sent_before), sent.end());
        return {};
    }

  private:
    [[noreturn]] void closed() const { throw h7upload::Error(h7upload::Exit::port, "port " + name() + ": closed"); }
    bool in_step() {
        if (p_ == Port::usb) return true;
        double dev = b_.uart(p_).baud();
        return dev > 0 && std::abs(dev - baud_) <= 0.03 * baud_;
    }
    void pull() {
        auto got = b_.take(p_);
        if (!in_step() || silent) got.clear();
        rx_.insert(rx_.end(), got.begin(), got.end());
    }

    Board &b_;
    Port p_;
    uint32_t baud_ = 115200;
    bytes rx_;
};

// The program phase of a write of `size` bytes on a fresh served board's port, with the
// line-rate timing of the UARTs and the USB host's frames, the session set up by `so` (its
// set_baud, its window). The ratios: on a UART, the time the sent bytes need on the wire at
// the line's rate (the UART's own: its divisor of the kernel clock rounds the link's) over
// the time taken; over USB, the flash's
// own time for the words it programmed, each at the parallelism it ran at (a blank chip is
// never erased, so it keeps the reset value, x64), over the time taken.
struct ProgramPhase {
    h7upload::Device::Phase phase;
    size_t size;
    double flash_seconds;
    uint32_t baud, line_baud; // the link's rate; the UART's
    double wire_ratio() const { return double(phase.bytes) * 10 / line_baud / seconds(); }
    double flash_ratio() const { return flash_seconds / seconds(); }
    double seconds() const { return double(phase.time.count()) / 1e6; }
};

inline ProgramPhase program_phase(Port port, size_t size, const h7upload::SessionOptions &so = {}) {
    Served b;
    double flash_us = 0;
    b.chip.flash.on_operation([&](const sim::Flash::Operation &op) {
        if (op.kind == sim::Flash::Operation::program) flash_us += double(sim::Flash::program_time(op.psize, false));
    });
    BoardLink link(b, port);
    h7upload::QuietProgress quiet;
    h7upload::Transport *ports[] = {&link};
    h7upload::Session s(ports, so, quiet);
    bytes img(size);
    for (size_t i = 0; i < size; ++i) img[i] = uint8_t(i * 31 + 7);
    const uint32_t vt[8] = {0x20001000,
                            h7upload::app_base + 0x101,
                            h7upload::app_base + 0x111,
                            h7upload::app_base + 0x111,
                            h7upload::app_base + 0x111,
                            h7upload::app_base + 0x111,
                            h7upload::app_base + 0x111,
                            0};
    std::memcpy(img.data(), vt, sizeof vt);
    auto r = write(s, h7upload::make_image("raw binary", {{h7upload::app_base, img}}), {.boot = false});
    uint32_t line = port == Port::usb ? 0 : b.uart(port).baud();
    return {r.program, size, flash_us / 1e6, link.baud(), line};
}

} // namespace h7test
