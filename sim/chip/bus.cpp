// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/bus.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim {

// Resolves each simulated access to a mapped region and forwards it to that region's device, or
// reports a fault. Mapping files a region under each 1 MiB granule it touches, and a lookup scans
// just the granule of the address. The slow paths add alignment checks and tracing, and the
// debugger's accesses borrow the fault handler to learn of a refusal.
void Bus::map(uint32_t base, uint32_t size, Device &dev, std::string name, uint32_t dev_offset) {
    Region &r = regions_.emplace_back(Region{base, size, &dev, std::move(name), dev_offset});
    // The last byte, not the end, bounds the loop: base 0xFFF00000 with size 0x100000 would wrap
    // to 0, while its last byte gives granule 0xFFF.
    for (uint32_t g = base >> granule_shift; g <= (base + size - 1) >> granule_shift; ++g) granules_[g].push_back(&r);
}

Bus::Region *Bus::find_slow(uint32_t addr, unsigned size) {
    // The sums are 64-bit so that 4 bytes at 0xFFFFFFFE end at 0x100000002 and fail instead of
    // wrapping.
    auto fits = [&](const Region &r) { return addr >= r.base && uint64_t(addr) + size <= uint64_t(r.base) + r.size; };
    for (Region *r : granules_[addr >> granule_shift]) {
        if (fits(*r)) return last_ = r;
    }
    return nullptr;
}

void Bus::fault(uint32_t addr, bool write, unsigned size, const char *why) {
    if (fault_) return fault_(addr, write, size, why);
    std::fprintf(stderr, "bus fault: %s of %u bytes at 0x%08X (%s)\n", write ? "write" : "read", size, addr, why);
    std::abort();
}

uint32_t Bus::read_slow(uint32_t addr, unsigned size) {
    Region *r = find(addr, size);
    // Cleared before the device runs, so a mark from an earlier read cannot survive, even when
    // this one faults.
    read_waits_ = false;
    if (!r || (addr & (size - 1))) {
        fault(addr, false, size, r ? "unaligned" : "unmapped");
        return 0;
    }
    uint32_t v = r->dev->read(addr - r->base + r->dev_offset, size);
    if (trace_reads_) log_.push_back({Access::Read, uint8_t(size), addr, v, clock_.now(), nullptr});
    return v;
}

void Bus::write_slow(uint32_t addr, uint32_t value, unsigned size) {
    Region *r = find(addr, size);
    if (!r || (addr & (size - 1))) {
        fault(addr, true, size, r ? "unaligned" : "unmapped");
        return;
    }
    // Logged before the device acts, so a write the model refuses still appears in the trace.
    if (trace_writes_) log_.push_back({Access::Write, uint8_t(size), addr, value, clock_.now(), nullptr});
    r->dev->write(addr - r->base + r->dev_offset, value, size);
}

uint32_t Bus::peek32(uint32_t addr) {
    Region *r = find(addr, 4);
    if (!r) {
        fault(addr, false, 4);
        return 0;
    }
    return r->dev->read(addr - r->base + r->dev_offset, 4);
}

bool Bus::unrefused(const std::function<void()> &access) {
    bool refused = false;
    // The temporary handler captures a local by reference, so the previous one must be back before
    // this returns.
    FaultHandler own = std::exchange(fault_, [&](uint32_t, bool, unsigned, const char *) { refused = true; });
    access();
    fault_ = std::move(own);
    return !refused;
}

std::optional<uint32_t> Bus::debug_read(uint32_t addr, unsigned size) {
    uint32_t v = 0;
    if (!unrefused([&] { v = read(addr, size); })) return std::nullopt;
    return v;
}

bool Bus::debug_write(uint32_t addr, uint32_t value, unsigned size) {
    return unrefused([&] { write(addr, value, size); });
}

void Bus::op(const char *name, uint32_t value) {
    if (trace_writes_) log_.push_back({Access::Op, 0, 0, value, clock_.now(), name});
}

std::vector<Access> Bus::writes_in(uint32_t lo, uint32_t hi) const {
    std::vector<Access> out;
    for (const auto &a : log_) {
        // Only the start address counts: a word written at lo - 2 is left out.
        if (a.kind == Access::Write && a.addr >= lo && a.addr <= hi) out.push_back(a);
    }
    return out;
}

std::vector<Bus::Mapping> Bus::mappings() const {
    std::vector<Mapping> out;
    for (const auto &r : regions_) out.push_back({r.base, r.size, r.name});
    return out;
}

} // namespace sim
