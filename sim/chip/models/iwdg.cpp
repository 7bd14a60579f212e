// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/iwdg.h"

#include <algorithm>

namespace sim {

namespace {
// Runs the countdown without ticking: reload() notes the time, the prescaled period and the reload
// value and schedules one expiry event, and counter() derives the count from the elapsed time.
// Writes to KR start, reload or unlock; protect() guards PR, RLR and WINR with the lock and an
// update flag, which a second event clears.
constexpr uint32_t PVU = 1u << 0, RVU = 1u << 1, WVU = 1u << 2;
// Five LSI periods, rounded up to the clock's microsecond.
constexpr Time update_time = (5 * 1000000 + Iwdg::lsi_hz - 1) / Iwdg::lsi_hz;
} // namespace

Iwdg::Iwdg(Clock &clock, Bus &bus) : RegBlock("IWDG", 0x400), clock_(clock), bus_(bus) {
    auto &kr = define(KR, 0, 0xFFFF);
    kr.on_read = [](Reg &) { return 0u; };
    kr.on_write = [this](uint32_t, uint32_t &now) {
        unlocked_ = now == key_unlock;
        if (now == key_start && !running_) {
            running_ = true;
            reload();
        } else if (now == key_reload && running_) {
            // With a reload value of 100 and WINR at 50, a reload 30 ticks in finds the counter at
            // 70 and expires at once.
            if (counter() > value(WINR)) return expire();
            reload();
        }
        now = 0;
    };
    define(PR, 0, 0x7);
    define(RLR, 0xFFF, 0xFFF);
    define_read_only(SR);
    define(WINR, 0xFFF, 0xFFF);
    protect(PR, PVU);
    protect(RLR, RVU);
    protect(WINR, WVU);
    reg(SR).on_read = [this](Reg &r) {
        if (r.value) bus_.read_waits(); // the flags clear at a clock event
        return r.value;
    };
}

Iwdg::~Iwdg() {
    clock_.cancel(expiry_);
    clock_.cancel(update_);
}

void Iwdg::protect(uint32_t offset, uint32_t flag) {
    reg(offset).on_write = [this, offset, flag](uint32_t old, uint32_t &now) {
        if (!unlocked_ || (value(SR) & flag)) {
            now = old;
            return;
        }
        value(SR) |= flag;
        // The three flags share one event. A write to RLR while PVU is still set restarts the
        // wait, so both flags clear together, 157 us after the later write.
        clock_.cancel(update_);
        update_ = clock_.after(update_time, [this] { value(SR) = 0; });
        if (offset == WINR && running_) {
            value(WINR) = now;
            reload();
        }
    };
}

// PR 0 divides 32 kHz by 4, which gives 125 us; each step doubles it. PR 6 and 7 both mean 256, or
// 8000 us.
Time Iwdg::period() { return Time(125) << std::min<uint32_t>(value(PR), 6); }

Time Iwdg::timeout() { return period() * (value(RLR) + 1); }

void Iwdg::reload() {
    period_ = period();
    reload_value_ = value(RLR);
    reloaded_at_ = clock_.now();
    clock_.cancel(expiry_);
    expiry_ = clock_.after(period_ * (reload_value_ + 1), [this] { expire(); });
}

uint32_t Iwdg::counter() {
    // Called only while running, so reload() has already made period_ nonzero.
    Time ticks = (clock_.now() - reloaded_at_) / period_;
    return ticks >= reload_value_ ? 0 : uint32_t(reload_value_ - ticks);
}

void Iwdg::expire() {
    // A reload outside the window arrives here with the scheduled expiry still pending, and it
    // would fire a second time if left.
    clock_.cancel(expiry_);
    running_ = false;
    if (on_expiry) on_expiry();
}

void Iwdg::reset_watchdog() {
    clock_.cancel(expiry_);
    clock_.cancel(update_);
    reset();
    running_ = unlocked_ = false;
}

} // namespace sim
