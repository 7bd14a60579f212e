// SPDX-License-Identifier: Apache-2.0
// The emulated core under a debugger: breakpoints, steps, watchpoints and a probe's memory
// access (emulated_m7.h says how each works).
#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/chip/master/emulated_m7.h"
#include "sim/chip/master/emulated_m7_detail.h"

namespace sim {

namespace {

using emulated_m7::check;
using emulated_m7::is_32bit;

// The widest naturally aligned access at addr, of at most n bytes.
unsigned device_access_size(uint32_t addr, size_t n) {
    for (unsigned size : {4u, 2u})
        if (n >= size && addr % size == 0) return size;
    return 1;
}

} // namespace

struct DebugHooks {
    // An access that overlaps a watched range stops the core at the next block boundary.
    static void watch(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *w) {
        auto &wp = *static_cast<EmulatedM7::Watchpoint *>(w);
        EmulatedM7 &cpu = *wp.cpu;
        if (cpu.replaying_ || cpu.watch_hit_) return;
        bool write = type == UC_MEM_WRITE;
        using W = EmulatedM7::Watch;
        if ((wp.kind == W::write && !write) || (wp.kind == W::read && write)) return;
        uint64_t lo = std::max<uint64_t>(addr, wp.addr);
        uint64_t hi = std::min<uint64_t>(addr + uint64_t(size), uint64_t(wp.addr) + wp.len);
        if (lo >= hi) return;
        cpu.watch_hit_ = EmulatedM7::WatchHit{uint32_t(lo), wp.kind};
        cpu.attention_ = true;
    }
};

uint64_t EmulatedM7::reg64(int id) {
    uint64_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void EmulatedM7::set_reg64(int id, uint64_t value) { uc_reg_write(uc_, id, &value); }

bool EmulatedM7::has_breakpoint(uint32_t addr) const {
    return std::binary_search(breakpoints_.begin(), breakpoints_.end(), addr);
}

void EmulatedM7::add_breakpoint(uint32_t addr) {
    addr &= ~1u;
    auto at = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), addr);
    if (at != breakpoints_.end() && *at == addr) return;
    breakpoints_.insert(at, addr);
    set_exits(std::nullopt);
    drop_code(addr);
}

void EmulatedM7::remove_breakpoint(uint32_t addr) {
    addr &= ~1u;
    auto at = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), addr);
    if (at == breakpoints_.end() || *at != addr) return;
    breakpoints_.erase(at);
    set_exits(std::nullopt);
    drop_code(addr);
}

void EmulatedM7::add_watchpoint(uint32_t addr, uint32_t len, Watch kind) {
    if (len == 0) len = 1;
    Watchpoint &wp = watchpoints_.emplace_back(Watchpoint{this, addr, len, kind, 0});
    int types = kind == Watch::write  ? UC_HOOK_MEM_WRITE
                : kind == Watch::read ? UC_HOOK_MEM_READ
                                      : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    // The emulator matches a hook by the access's first byte: a wider access that starts
    // before the range still overlaps it.
    uint64_t first = addr >= 7 ? addr - 7 : 0;
    uint64_t last = std::min<uint64_t>(uint64_t(addr) + len - 1, UINT32_MAX);
    check(uc_hook_add(uc_, &wp.hook, types, reinterpret_cast<void *>(&DebugHooks::watch), &wp, first, last),
          "watchpoint hook");
    // Code translated before the hook existed does not call it.
    check(uc_ctl_flush_tlb(uc_), "drop translated code");
}

void EmulatedM7::remove_watchpoint(uint32_t addr, uint32_t len, Watch kind) {
    if (len == 0) len = 1;
    auto at = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                           [&](const Watchpoint &w) { return w.addr == addr && w.len == len && w.kind == kind; });
    if (at == watchpoints_.end()) return;
    uc_hook_del(uc_, at->hook);
    watchpoints_.erase(at);
    // Translated code that calls the hook would go on paying for it.
    check(uc_ctl_flush_tlb(uc_), "drop translated code");
}

void EmulatedM7::clear_debug_points() {
    while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.back());
    while (!watchpoints_.empty()) {
        const Watchpoint &w = watchpoints_.back();
        remove_watchpoint(w.addr, w.len, w.kind);
    }
}

void EmulatedM7::set_exits(std::optional<uint32_t> skip) {
    std::vector<uint64_t> exits;
    for (uint32_t a : breakpoints_)
        if (a != skip) exits.push_back(a);
    if (step_end_) exits.push_back(*step_end_);
    if (!exits_on_) {
        check(uc_ctl_exits_enable(uc_), "enable exits");
        exits_on_ = true;
    }
    uint64_t none = 0;
    check(uc_ctl_set_exits(uc_, exits.empty() ? &none : exits.data(), exits.size()), "set exits");
}

void EmulatedM7::drop_code(uint32_t addr) { uc_ctl_remove_cache(uc_, addr, uint64_t(addr) + 2); }

EmulatedM7::Stop EmulatedM7::step() {
    uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    uint16_t first = 0;
    fetch(pc, &first, 2);
    step_end_ = pc + (is_32bit(first) ? 4 : 2);
    step_entered_ = false;
    set_exits(pc); // a breakpoint where the step starts is stepped over
    drop_code(pc);
    drop_code(*step_end_);
    Stop s = run_until(forever);
    uint32_t end = *step_end_;
    step_end_.reset();
    set_exits(std::nullopt);
    drop_code(pc);
    drop_code(end);
    return s;
}

bool EmulatedM7::debug_stop_due() {
    if (watch_hit_) halt(Stop::watchpoint);
    else if (step_end_ && std::exchange(step_entered_, true)) halt(Stop::step);
    else return false;
    return true;
}

bool EmulatedM7::halt_at_exit() {
    if (breakpoints_.empty() && !step_end_) return false;
    // A block that ends with WFI returns with the PC after it, which may be an exit too.
    const BlockInfo *b = std::exchange(current_, nullptr);
    uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    if (b && b->wfi_last && pc == b->addr + b->size) return false;
    // Stopped at the application's first instruction, the core has branched into it.
    if (!handed_off_ && pc >= app_base && pc < app_end) handoff(pc);
    halt(step_end_ ? Stop::step : Stop::breakpoint);
    return true;
}

size_t EmulatedM7::debug_read(uint32_t addr, uint8_t *to, size_t n) {
    size_t done = 0;
    while (done < n) {
        uint32_t at = addr + uint32_t(done);
        if (const uint8_t *p = host_memory(at, 1)) {
            to[done++] = *p;
            continue;
        }
        unsigned size = device_access_size(at, n - done);
        std::optional<uint32_t> v = chip_.bus.debug_read(at, size);
        if (!v) break;
        std::memcpy(to + done, &*v, size);
        done += size;
    }
    return done;
}

size_t EmulatedM7::debug_write(uint32_t addr, const uint8_t *from, size_t n) {
    size_t done = 0;
    while (done < n) {
        uint32_t at = addr + uint32_t(done);
        if (at - Flash::mem_base < Flash::mem_size) break;
        if (uint8_t *p = host_memory(at, 1)) {
            *p = from[done++];
            continue;
        }
        unsigned size = device_access_size(at, n - done);
        uint32_t v = 0;
        std::memcpy(&v, from + done, size);
        if (!chip_.bus.debug_write(at, v, size)) break;
        done += size;
    }
    // Code may run from RAM.
    if (done) uc_ctl_remove_cache(uc_, addr, uint64_t(addr) + done);
    attention_ = true;
    return done;
}

} // namespace sim
