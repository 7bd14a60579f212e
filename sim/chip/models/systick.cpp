// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/systick.h"

namespace sim {

namespace {
// Derives a down-counter from elapsed simulated time: ticks() counts from the last restart, and
// counter() and zeros() turn that count into the value and the number of times it reached 0.
// Before a setting changes, settle() must run under the old ones; restart() then counts on from
// the value it returned. One pending clock event marks the next zero, pends the exception if
// enabled and schedules its successor.
constexpr uint64_t us_per_s = 1000000;
constexpr uint32_t reload_mask = 0xFFFFFF;
} // namespace

SysTick::SysTick(Clock &clock, Bus &bus, Nvic &nvic)
    : RegBlock("SysTick", 0x10), clock_(clock), bus_(bus), nvic_(nvic) {
    auto &csr = define(CSR, 0, ENABLE | TICKINT | CLKSOURCE);
    csr.on_read = [this](Reg &r) {
        settle();
        uint32_t v = r.value | (flag_ ? COUNTFLAG : 0);
        flag_ = false;
        if (!(v & COUNTFLAG) && counting()) bus_.read_waits(); // it changes at the next zero
        return v;
    };
    csr.on_write = [this](uint32_t, uint32_t &now) {
        uint32_t c = settle();
        // Stored now rather than after the hook, because restart() reads CSR through counting()
        // and hz().
        value(CSR) = now;
        restart(c);
    };
    auto &rvr = define(RVR, 0, reload_mask);
    rvr.on_write = [this](uint32_t, uint32_t &now) {
        uint32_t c = settle();
        value(RVR) = now;
        restart(c);
    };
    auto &cvr = define(CVR);
    cvr.on_read = [this](Reg &) { return rate_ ? counter(ticks()) : start_; };
    cvr.on_write = [this](uint32_t, uint32_t &now) {
        flag_ = false;
        restart(0);
        now = 0;
    };
    define_read_only(CALIB);
}

SysTick::~SysTick() { clock_.cancel(event_); }

uint64_t SysTick::hz() {
    uint64_t core = core_hz ? core_hz() : 0;
    return value(CSR) & CLKSOURCE ? core : core / 8;
}

uint64_t SysTick::ticks() { return uint64_t((unsigned __int128)(clock_.now() - since_) * rate_ / us_per_s); }

uint32_t SysTick::counter(uint64_t k) {
    uint32_t reload = value(RVR);
    if (k <= start_) return uint32_t(start_ - k);
    if (reload == 0) return 0;
    // From start_ = 2 with RVR = 3 the values run 2, 1, 0, 3, 2, 1, 0: k = 3 gives 3 - 0 % 4 = 3,
    // and k = 6 gives 3 - 3 % 4 = 0.
    return reload - uint32_t((k - start_ - 1) % (uint64_t(reload) + 1));
}

uint64_t SysTick::zeros(uint64_t k) {
    uint64_t n = start_ > 0 && k >= start_ ? 1 : 0;
    uint32_t reload = value(RVR);
    if (reload > 0 && k > start_) n += (k - start_) / (uint64_t(reload) + 1);
    return n;
}

uint32_t SysTick::settle() {
    if (!rate_) return start_;
    uint64_t k = ticks(), z = zeros(k);
    if (z != zeros_seen_) flag_ = true;
    zeros_seen_ = z;
    return counter(k);
}

void SysTick::restart(uint32_t from) {
    since_ = clock_.now();
    start_ = from;
    rate_ = counting() ? hz() : 0;
    zeros_seen_ = 0;
    schedule();
}

void SysTick::schedule() {
    clock_.cancel(event_);
    event_ = 0;
    if (!rate_) return;
    uint64_t k = ticks(), period = uint64_t(value(RVR)) + 1, next;
    if (k < start_) next = start_;
    else if (period > 1) next = start_ + ((k - start_) / period + 1) * period;
    else return;
    // Rounded up to a whole microsecond: an earlier event would find the counter short of 0, and
    // settle() would not see the zero.
    Time at = since_ + Time(((unsigned __int128)next * us_per_s + rate_ - 1) / rate_);
    event_ = clock_.at(at, [this] { reached_zero(); });
}

void SysTick::reached_zero() {
    event_ = 0;
    settle();
    if (value(CSR) & TICKINT) nvic_.set_system_pending(Nvic::systick, true);
    schedule();
}

void SysTick::clock_changed() {
    // Restarts only when the rate differs, because restart() drops the part of a tick already
    // elapsed.
    if (rate_ != (counting() ? hz() : 0)) restart(settle());
}

void SysTick::reset_timer() {
    reset();
    flag_ = false;
    restart(0);
}

} // namespace sim
