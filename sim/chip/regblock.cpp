// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/regblock.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

// Offsets are grouped by word, so 0x04 to 0x07 share slot 1. Defining an offset again reuses its
// Reg, resetting value and mask but keeping its hooks and read-only mark.
RegBlock::Reg &RegBlock::define(uint32_t offset, uint32_t reset, uint32_t writable) {
    size_t i = offset >> 2;
    if (i >= slots_.size()) slots_.resize(i + 1, nullptr);
    if (!slots_[i]) slots_[i] = &regs_.emplace_back();
    Reg &r = *slots_[i];
    r.value = r.reset = reset;
    r.writable = writable;
    return r;
}

RegBlock::Reg &RegBlock::define_read_only(uint32_t offset, uint32_t reset) {
    Reg &r = define(offset, reset, 0);
    r.read_only = true;
    return r;
}

void RegBlock::no_register(uint32_t offset) const {
    std::fprintf(stderr, "sim: %s has no register at offset 0x%X\n", name_.c_str(), offset);
    std::abort();
}

void RegBlock::reset() {
    // Values are restored directly, without on_write, so a model with state outside its registers
    // must reset that itself.
    for (Reg &r : regs_) r.value = r.reset;
}

uint32_t RegBlock::read(uint32_t offset, unsigned size) {
    if (clocked && !clocked()) return 0;
    Reg *found = find(offset);
    if (!found) {
        if (on_fault) on_fault(offset, false, size, "unmapped");
        return 0;
    }
    Reg &r = *found;
    // The hook runs for the whole word even on a byte read, side effects included.
    uint32_t v = r.on_read ? r.on_read(r) : r.value;
    unsigned shift = (offset & 3u) * 8;
    if (size == 4) return v;
    return (v >> shift) & ((1u << (size * 8)) - 1);
}

void RegBlock::write(uint32_t offset, uint32_t value, unsigned size) {
    if (clocked && !clocked()) return;
    Reg *found = find(offset);
    if (!found || found->read_only) {
        if (on_fault) on_fault(offset, true, size, found ? "read-only" : "unmapped");
        return;
    }
    Reg &r = *found;
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1) << ((offset & 3u) * 8);
    uint32_t placed = size == 4 ? value : (value << ((offset & 3u) * 8));
    uint32_t old = r.value;
    uint32_t now = (old & ~(mask & r.writable)) | (placed & mask & r.writable);
    // The hook runs before the value is stored, and now is stored last: what a hook must leave in
    // this register goes into now. A byte write of 0xAB at offset 1 gives mask 0xFF00 and placed
    // 0xAB00.
    if (r.on_write) r.on_write(old, now);
    r.value = now;
}

} // namespace sim
