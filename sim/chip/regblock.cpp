// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/regblock.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

RegBlock::Reg &RegBlock::define(uint32_t offset, uint32_t reset, uint32_t writable) {
    Reg &r = regs_[offset];
    r.value = r.reset = reset;
    r.writable = writable;
    return r;
}

RegBlock::Reg &RegBlock::define_read_only(uint32_t offset, uint32_t reset) {
    Reg &r = define(offset, reset, 0);
    r.read_only = true;
    return r;
}

RegBlock::Reg &RegBlock::reg(uint32_t offset) {
    auto it = regs_.find(offset & ~3u);
    if (it == regs_.end()) {
        std::fprintf(stderr, "sim: %s has no register at offset 0x%X\n", name_.c_str(), offset);
        std::abort();
    }
    return it->second;
}

void RegBlock::reset() {
    for (auto &[off, r] : regs_) r.value = r.reset;
}

uint32_t RegBlock::read(uint32_t offset, unsigned size) {
    if (clocked && !clocked()) return 0;
    auto it = regs_.find(offset & ~3u);
    if (it == regs_.end()) {
        if (on_fault) on_fault(offset, false, size, "unmapped");
        return 0;
    }
    Reg &r = it->second;
    uint32_t v = r.on_read ? r.on_read(r) : r.value;
    unsigned shift = (offset & 3u) * 8;
    if (size == 4) return v;
    return (v >> shift) & ((1u << (size * 8)) - 1);
}

void RegBlock::write(uint32_t offset, uint32_t value, unsigned size) {
    if (clocked && !clocked()) return;
    auto it = regs_.find(offset & ~3u);
    if (it == regs_.end() || it->second.read_only) {
        if (on_fault) on_fault(offset, true, size, it == regs_.end() ? "unmapped" : "read-only");
        return;
    }
    Reg &r = it->second;
    uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1) << ((offset & 3u) * 8);
    uint32_t placed = size == 4 ? value : (value << ((offset & 3u) * 8));
    uint32_t old = r.value;
    uint32_t now = (old & ~(mask & r.writable)) | (placed & mask & r.writable);
    if (r.on_write) r.on_write(old, now);
    r.value = now;
}

} // namespace sim
