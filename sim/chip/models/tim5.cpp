// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/tim5.h"

namespace sim {

namespace {

constexpr uint32_t flags = Tim5::UIF | Tim5::CC1IF;
constexpr uint64_t us_per_s = 1000000;

} // namespace

Tim5::Tim5(Clock &clock, Nvic &nvic) : RegBlock("TIM5", 0x400), clock_(clock), nvic_(nvic) {
    define(CR1, 0, 0x0BFF);
    for (uint32_t off : {0x04u, 0x08u, 0x1Cu, 0x38u, 0x3Cu, 0x40u, 0x48u, 0x4Cu, 0x60u, 0x68u}) define(off);
    define(CCMR1);
    define(CCER);
    define(PSC, 0, 0xFFFF);
    define(ARR, 0xFFFFFFFF);
    define(CCR1);
    define(DIER, 0, 0x5F5F).on_write = [this](uint32_t old, uint32_t &now) {
        if ((now & ~old) & value(SR) & flags) nvic_.raise(irq_line);
    };
    auto &sr = define(SR, 0, 0x1E5F);
    sr.on_read = [this](Reg &r) {
        advance();
        return r.value;
    };
    sr.on_write = [](uint32_t old, uint32_t &now) { now &= old; }; // a 0 clears, a 1 leaves
    auto &cnt = define(CNT);
    cnt.on_read = [this](Reg &r) {
        advance();
        return r.value;
    };
    auto &egr = define(EGR, 0, 0x5F);
    egr.on_read = [](Reg &) { return 0u; };
    egr.on_write = [this](uint32_t, uint32_t &now) {
        if (now & UG) {
            value(CNT) = 0;
            phase_ = 0;
            prescaler_ = value(PSC);
            if (!(value(CR1) & URS)) set_flags(UIF);
        }
        if (now & CC1G) set_flags(CC1IF);
        now = 0;
    };
}

Tim5::~Tim5() { clock_.cancel(event_); }

void Tim5::write(uint32_t offset, uint32_t v, unsigned size) {
    advance();
    RegBlock::write(offset, v, size); // nothing while the bus clock is off
    // The flags and their enables do not move the next match or wrap, whose event raises the
    // line by DIER as it is then; the alarm's every arming clears the one and sets the other.
    if (offset != SR && offset != DIER) reschedule();
}

void Tim5::clock_changed() {
    advance();
    reschedule();
}

void Tim5::reset_timer() {
    reset();
    since_ = clock_.now();
    phase_ = 0;
    prescaler_ = 0;
    reschedule();
}

void Tim5::set_flags(uint32_t f) {
    uint32_t rising = f & ~value(SR);
    value(SR) |= f;
    if (rising & value(DIER)) nvic_.raise(irq_line);
}

void Tim5::advance() {
    Time now = clock_.now();
    Time dt = now - since_;
    since_ = now;
    if (!rate_ || !dt) return;
    unsigned __int128 per_tick = uint64_t(prescaler_ + 1) * us_per_s;
    unsigned __int128 units = (unsigned __int128)dt * clock_hz_ + phase_;
    uint64_t ticks = uint64_t(units / per_tick);
    uint32_t c = value(CNT), ccr = value(CCR1), arr = value(ARR);
    // Ticks until the counter goes from its top (ARR, or 2^32 - 1 once it is above ARR) to 0.
    uint64_t to_wrap = (c > arr ? 0xFFFFFFFFull : arr) - c + 1;
    if (ticks < to_wrap) {
        if (ccr > c && ccr - c <= ticks) set_flags(CC1IF);
        value(CNT) = uint32_t(c + ticks);
        phase_ = units - ticks * per_tick;
        return;
    }
    // The update event: a wrap, which also loads the buffered prescaler.
    if (ccr > c || ccr == 0) set_flags(CC1IF);
    set_flags(UIF);
    units -= to_wrap * per_tick;
    prescaler_ = value(PSC);
    rate_ = clock_hz_ / (prescaler_ + 1);
    per_tick = uint64_t(prescaler_ + 1) * us_per_s;
    uint64_t rest = uint64_t(units / per_tick);
    phase_ = units - rest * per_tick;
    // After the first wrap the counter runs over [0, ARR] at one rate.
    if (rest >= period()) {
        if (ccr <= arr) set_flags(CC1IF);
        rest %= period();
    } else if (ccr >= 1 && ccr <= rest) {
        set_flags(CC1IF);
    }
    value(CNT) = uint32_t(rest);
}

void Tim5::reschedule() {
    clock_.cancel(event_);
    event_ = 0;
    since_ = clock_.now();
    clock_hz_ = running_clock() ? kernel_hz() : 0;
    bool counting = clock_hz_ && (value(CR1) & CEN);
    rate_ = counting ? clock_hz_ / (prescaler_ + 1) : 0;
    if (!counting) return;
    uint32_t c = value(CNT), ccr = value(CCR1), arr = value(ARR);
    uint64_t top = c > arr ? 0xFFFFFFFFull : arr;
    // The next match, when it comes before the wrap; else the wrap (a match at 0 included).
    uint64_t next = ccr > c && ccr <= top ? ccr - c : top - c + 1;
    unsigned __int128 per_tick = uint64_t(prescaler_ + 1) * us_per_s;
    unsigned __int128 units = next * per_tick - phase_;
    Time after = Time((units + clock_hz_ - 1) / clock_hz_);
    event_ = clock_.after(after, [this] {
        event_ = 0;
        advance();
        reschedule();
    });
}

} // namespace sim
