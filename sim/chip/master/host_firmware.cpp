// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/master/host_firmware.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

// The firmware's sections, between symbols of the link; absent (null) in a program without
// the firmware.
extern "C" {
extern char h7fw_data_begin[] __attribute__((weak)), h7fw_data_end[] __attribute__((weak));
extern char h7fw_bss_begin[] __attribute__((weak)), h7fw_bss_end[] __attribute__((weak));
}

namespace sim::host_firmware {

namespace {

VectorEntry vectors = nullptr;

// The chip and its count of resets when the firmware last started.
uint64_t started_chip = 0, started_resets = 0;

// The sections as the process started with them.
std::vector<char> initial_data, initial_bss;

// Byte by byte and outside the address sanitizer's view: the sections hold its poisoned
// red zones between the variables, which a library copy would trip over.
__attribute__((no_sanitize("address"))) void copy(volatile char *to, const volatile char *from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

void keep_or_restore(char *begin, char *end, std::vector<char> &initial, bool first) {
    size_t n = size_t(end - begin);
    if (first) {
        initial.resize(n);
        copy(initial.data(), begin, n);
    } else {
        copy(begin, initial.data(), n);
    }
}

void check_reset(const Chip &c) {
    if (c.resets() != started_resets && c.serial == started_chip) throw SystemReset{};
}

// The registers read since the firmware's last write whose reads the models marked as
// waiting on the clock: reading one of them again is a poll.
class Polled {
  public:
    bool empty() const { return n_ == 0; }
    bool has(const Chip &c, uint32_t addr) const {
        auto end = addrs_.begin() + n_;
        return chip_ == c.serial && std::find(addrs_.begin(), end, addr) != end;
    }
    [[gnu::noinline]] void add(const Chip &c, uint32_t addr) {
        if (chip_ != c.serial) clear();
        chip_ = c.serial;
        if (n_ == addrs_.size()) n_ = 0; // a loop polls a few at most; forget the oldest
        addrs_[n_++] = addr;
    }
    void clear() { n_ = 0; }

  private:
    uint64_t chip_ = 0; // its serial
    std::array<uint32_t, 4> addrs_{};
    size_t n_ = 0;
} polled;

[[gnu::noinline]] void take_interrupts(Chip &c) {
    while (c.nvic.requested()) {
        unsigned exception = c.nvic.pending(c.core.primask, c.core.basepri);
        if (!exception) return;
        if (exception < Nvic::first_exception) {
            std::fprintf(stderr, "sim: exception %u taken, but the firmware's vectors hold only the interrupt lines\n",
                         exception);
            std::abort();
        }
        unsigned line = exception - Nvic::first_exception;
        if (!vectors) {
            std::fprintf(stderr,
                         "sim: interrupt line %u taken, but the firmware installed no "
                         "vector table\n",
                         line);
            std::abort();
        }
        uint32_t interrupted = c.core.ipsr;
        c.nvic.activate(exception);
        c.core.ipsr = exception;
        vectors(line);
        c.nvic.complete(exception);
        c.core.ipsr = interrupted;
    }
}

// Time passes to the next clock event; what is due then runs, and its interrupts are taken.
[[gnu::noinline]] void pass_time(Chip &c) {
    uint64_t before = c.clock.events_run();
    Clock::Idle busy(c.clock, false); // a poll, perhaps in a handler that interrupted a wait
    c.clock.wait(forever, [&] {
        check_reset(c);
        take_interrupts(c);
        return c.clock.events_run() != before;
    });
}

} // namespace

uint32_t read(uint32_t addr, unsigned size) {
    Chip &c = Chip::current();
    if (!polled.empty() && polled.has(c, addr)) {
        polled.clear();
        pass_time(c);
    }
    uint32_t v = c.bus.read(addr, size);
    if (c.bus.last_read_waits()) polled.add(c, addr);
    if (c.nvic.requested()) take_interrupts(c);
    check_reset(c);
    return v;
}

void write(uint32_t addr, uint32_t value, unsigned size) {
    Chip &c = Chip::current();
    polled.clear();
    c.bus.write(addr, value, size);
    if (c.nvic.requested()) take_interrupts(c);
    check_reset(c);
}

void barrier(const char *name) { Chip::current().bus.op(name); }

void set_primask(bool on) {
    Chip &c = Chip::current();
    c.bus.op(on ? "cpsid i" : "cpsie i");
    c.core.primask = on;
    if (!on) take_interrupts(c);
}

void set_basepri(uint32_t v) {
    Chip &c = Chip::current();
    c.bus.op("msr basepri", v);
    c.core.basepri = v & 0xF0; // the 4 implemented priority bits
    take_interrupts(c);
}

void set_msp(uint32_t v) {
    Chip &c = Chip::current();
    c.bus.op("msr msp", v);
    c.core.msp = v;
}

void set_psp(uint32_t v) {
    Chip &c = Chip::current();
    c.bus.op("msr psp", v);
    c.core.psp = v;
}

void set_control(uint32_t v) {
    Chip &c = Chip::current();
    c.bus.op("msr control", v);
    c.core.control = v & 7;
}

const Core &core() { return Chip::current().core; }

void wait(const std::function<bool()> &done) {
    Chip &c = Chip::current();
    polled.clear();
    Clock::Idle idle(c.clock, true);
    c.clock.wait(forever, [&] {
        check_reset(c);
        take_interrupts(c);
        return done();
    });
}

void branch_out(uint32_t sp, uint32_t entry) {
    Chip &c = Chip::current();
    c.bus.op("mov sp", sp);
    (c.core.control & 2 ? c.core.psp : c.core.msp) = sp;
    c.bus.op("msr msp", sp);
    c.core.msp = sp;
    c.bus.op("bx", entry);
    c.core.handoff = c.handoff_record(entry);
    if (c.core.on_handoff) c.core.on_handoff(*c.core.handoff); // ends the run; does not return
    std::fprintf(stderr, "handoff entry=0x%08X sp=0x%08X (nobody ends the run)\n", entry, sp);
    std::abort();
}

void install_vectors(VectorEntry entry) { vectors = entry; }

void run(const std::function<void()> &entry) {
    for (;;) {
        const Chip &c = Chip::current();
        started_chip = c.serial;
        started_resets = c.resets();
        polled.clear();
        try {
            entry();
            return;
        } catch (const SystemReset &) {
        }
    }
}

void restart_if_reset() { check_reset(Chip::current()); }

void initialise_ram() {
    static bool kept = false;
    keep_or_restore(h7fw_data_begin, h7fw_data_end, initial_data, !kept);
    keep_or_restore(h7fw_bss_begin, h7fw_bss_end, initial_bss, !kept);
    kept = true;
}

} // namespace sim::host_firmware
