// SPDX-License-Identifier: Apache-2.0
// A peripheral as a block of 32-bit registers: storage with reset values, writable masks and
// optional behaviour on read and write. Offsets with no register fault like unmapped space,
// and so does a write to a register marked read-only, so a wrong address or a wrong register
// in the firmware shows up at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/chip/bus.h"

namespace sim {

class RegBlock : public Device {
  public:
    struct Reg {
        uint32_t value = 0;
        uint32_t reset = 0;
        uint32_t writable = 0xFFFFFFFF; // bits a write may change
        bool read_only = false;         // a write is a bus fault (else bits outside
                                        // `writable` just keep their value)
        // Computes the value a read returns (may have side effects, e.g. let time pass).
        std::function<uint32_t(Reg &)> on_read;
        // Sees the old value and the value as written (masked), and may adjust `now`.
        std::function<void(uint32_t old, uint32_t &now)> on_write;
    };

    RegBlock(std::string name, uint32_t size) : name_(std::move(name)), size_(size) {}

    Reg &define(uint32_t offset, uint32_t reset = 0, uint32_t writable = 0xFFFFFFFF);
    Reg &define_read_only(uint32_t offset, uint32_t reset = 0);
    Reg &reg(uint32_t offset) {
        Reg *r = find(offset);
        if (!r) no_register(offset);
        return *r;
    }
    uint32_t &value(uint32_t offset) { return reg(offset).value; }
    bool has(uint32_t offset) const { return find(offset) != nullptr; }
    void reset();

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    uint32_t size() const { return size_; }
    const std::string &name() const { return name_; }
    // Accesses the block refuses (offsets that are not registers, writes to read-only ones)
    // fault through this handler (set by the chip); `why` names the reason.
    std::function<void(uint32_t offset, bool write, unsigned size, const char *why)> on_fault;
    // The peripheral's bus clock, when it has an enable bit: while it is off the block is
    // inert, as on the chip (writes are lost, reads give 0, no fault).
    std::function<bool()> clocked;

  private:
    // The register at a word's offset: one look into a table, as every access of the
    // firmware's comes here (and the models' own, by name).
    Reg *find(uint32_t offset) const {
        size_t i = offset >> 2;
        return i < slots_.size() ? slots_[i] : nullptr;
    }
    // A model's own use of a register it never defined: a fault of the simulator.
    [[noreturn]] void no_register(uint32_t offset) const;

    std::string name_;
    uint32_t size_;
    std::deque<Reg> regs_;     // where the registers live: a reference stays valid
    std::vector<Reg *> slots_; // by word offset, up to the last register defined
};

} // namespace sim
