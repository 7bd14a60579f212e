// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/nvic.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

// Chooses the exception the core should take next. raise(), set_system_pending() and writes to the
// enable and pending registers end in update(), which condenses them into requested_, so pending()
// can return early when nothing waits. pending() only answers with an exception number; activate()
// then moves that exception from pending to active, and complete() ends it. The calls must keep
// this order, since activate() aborts on an exception that is not pending and complete() on one
// that is not active.
constexpr unsigned words = 5;
constexpr uint32_t bank_bytes = 0x80;
constexpr uint32_t prio_mask = 0xF0; // 4 implemented bits
// IPR's words up to the one that holds the last line.
constexpr uint32_t ipr_bytes = 4 * ((Nvic::lines + 3) / 4);

// The bits of word w that stand for lines the chip has.
constexpr uint32_t implemented(unsigned w) { return w + 1 < words ? 0xFFFFFFFF : 0x003FFFFF; }

// The bytes of a `size`-byte access at `offset` within its word, as a lane mask.
uint32_t lanes(uint32_t offset, unsigned size) {
    // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined. Two bytes at
    // offset 2 give 0xFFFF0000.
    return (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1) << (8 * (offset & 3));
}

[[noreturn]] void broken(const char *what, unsigned exception) {
    std::fprintf(stderr, "sim: NVIC: %s (exception %u)\n", what, exception);
    std::abort();
}

} // namespace

void Nvic::raise(unsigned line) {
    if (line >= lines) return bus_.fault(base + ISPR + 4 * (line / 32), true, 4, "no such interrupt line");
    pending_[line / 32] |= 1u << (line % 32);
    update();
}

void Nvic::set_system_pending(unsigned exception, bool on) {
    // The exception must be pendsv or systick, as its distance from pendsv is the index.
    system_[exception - pendsv].pending = on;
    update();
}

unsigned Nvic::system_priority_of(unsigned exception) {
    return system_priority ? system_priority(exception) & prio_mask : 0;
}

unsigned Nvic::pending(uint32_t primask, uint32_t basepri) {
    if (!requested_ || (primask & 1)) return 0;
    // 0x100 lies above every 8-bit priority, so even a request at 0xF0 beats the empty start.
    // Lower numbers are more urgent.
    unsigned best = lines, best_prio = 0x100, best_system = 0;
    for (unsigned e = pendsv; e <= systick; ++e) {
        if (!system_[e - pendsv].pending) continue;
        unsigned p = system_priority_of(e);
        if (p < best_prio) best_system = e, best_prio = p;
    }
    for (unsigned w = 0; w < words; ++w) {
        for (uint32_t m = pending_[w] & enabled_[w]; m; m &= m - 1) {
            unsigned line = 32 * w + unsigned(__builtin_ctz(m));
            if (priority_[line] < best_prio) best = line, best_prio = priority_[line], best_system = 0;
        }
    }
    // A BASEPRI of 0 masks nothing. At 0x50 it holds back priorities 0x50 and above, while 0x40
    // still gets through.
    unsigned running = basepri & prio_mask ? basepri & prio_mask : 0x100;
    for (unsigned e = pendsv; e <= systick; ++e)
        if (system_[e - pendsv].active) running = std::min(running, system_priority_of(e));
    for (unsigned w = 0; w < words; ++w) {
        for (uint32_t m = active_[w]; m; m &= m - 1) {
            unsigned line = 32 * w + unsigned(__builtin_ctz(m));
            if (priority_[line] < running) running = priority_[line];
        }
    }
    // An equal priority does not preempt, so a handler is interrupted only by something strictly
    // more urgent.
    if (best_prio >= running) return 0;
    return best_system ? best_system : first_exception + best;
}

void Nvic::activate(unsigned exception) {
    if (exception == pendsv || exception == systick) {
        System &s = system_[exception - pendsv];
        if (!s.pending) broken("entry to an exception not pending", exception);
        s = {false, true};
        return update();
    }
    unsigned line = exception - first_exception;
    if (line >= lines || !is_pending(line)) broken("entry to an exception not pending", exception);
    pending_[line / 32] &= ~(1u << (line % 32));
    active_[line / 32] |= 1u << (line % 32);
    update();
}

// No update() is needed here: requested_ does not depend on the active bits, and pending() reads
// them afresh.
void Nvic::complete(unsigned exception) {
    if (exception == pendsv || exception == systick) {
        System &s = system_[exception - pendsv];
        if (!s.active) broken("return from an exception not active", exception);
        s.active = false;
        return;
    }
    unsigned line = exception - first_exception;
    if (line >= lines || !is_active(line)) broken("return from an exception not active", exception);
    active_[line / 32] &= ~(1u << (line % 32));
}

void Nvic::system_reset() {
    enabled_ = pending_ = active_ = {};
    priority_.fill(0);
    system_ = {};
    requested_ = false;
}

// requested_ says only that a scan is worthwhile. Priorities and masks play no part in it, which
// is why a write to IPR can leave it alone.
void Nvic::update() {
    uint32_t any = 0;
    for (unsigned w = 0; w < words; ++w) any |= pending_[w] & enabled_[w];
    requested_ = any != 0 || system_[0].pending || system_[1].pending;
}

const char *Nvic::refusal(uint32_t offset, bool write) {
    // IPR is tested first because its offsets would otherwise be refused as unmapped by the next
    // check. A null result means the access is allowed.
    if (offset >= IPR) return offset - IPR < ipr_bytes ? nullptr : "no such interrupt line";
    if (offset >= IABR + bank_bytes) return "unmapped";
    if (offset % bank_bytes / 4 >= words) return "no such interrupt line";
    if (write && offset >= IABR) return "read-only";
    return nullptr;
}

// The set and clear registers of a pair share one array, so reading either returns the same bits.
Nvic::Bits &Nvic::bank(uint32_t offset) {
    switch (offset / bank_bytes) {
    case 0:
    case 1: return enabled_;
    case 2:
    case 3: return pending_;
    default: return active_;
    }
}

uint32_t Nvic::read(uint32_t offset, unsigned size) {
    if (const char *why = refusal(offset, false)) {
        bus_.fault(base + offset, false, size, why);
        return 0;
    }
    uint32_t v = 0;
    if (offset < IPR) {
        v = bank(offset)[offset % bank_bytes / 4];
    } else {
        uint32_t at = (offset - IPR) & ~3u;
        for (unsigned i = 0; i < 4; ++i) v |= uint32_t(priority_[at + i]) << (8 * i);
    }
    return (v & lanes(offset, size)) >> (8 * (offset & 3));
}

void Nvic::write(uint32_t offset, uint32_t value, unsigned size) {
    if (const char *why = refusal(offset, true)) return bus_.fault(base + offset, true, size, why);
    uint32_t mask = lanes(offset, size), placed = (value << (8 * (offset & 3))) & mask;
    if (offset < IPR) {
        unsigned w = offset % bank_bytes / 4;
        // Bits for lines the chip lacks are dropped, so pending() can never find one.
        uint32_t bits = placed & implemented(w);
        uint32_t &word = bank(offset)[w];
        bool set = offset / bank_bytes % 2 == 0; // ISER, ISPR; ICER and ICPR clear
        word = set ? word | bits : word & ~bits;
        update();
        return;
    }
    uint32_t at = (offset - IPR) & ~3u;
    for (unsigned i = 0; i < 4; ++i) {
        // Bytes outside the access keep their priority, and those past the last line are ignored.
        // Of the rest only the top four bits are stored, so 0x5F becomes 0x50.
        if (!(mask >> (8 * i) & 0xFF) || at + i >= lines) continue;
        priority_[at + i] = uint8_t(placed >> (8 * i)) & prio_mask;
    }
}

} // namespace sim
