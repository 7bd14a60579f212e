// SPDX-License-Identifier: Apache-2.0
// The simulated chip's address space: peripheral models mapped at their addresses.
//
// An access that no model maps is a bus fault. Accesses can be traced, so a test checks the
// register sequence the firmware produced, not just the final values; core operations
// (barriers, special registers) are traced into the same stream to keep their order.
//
// Models change only their own state inside an access; time never passes in one. A status
// that will change only through a clock event (an operation under way) is marked as such by
// the model during the read (read_waits()), so that a master that polls it can let time pass
// before it reads again.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip/clock.h"

namespace sim {

class Device {
  public:
    virtual ~Device() = default;
    // Offsets are from the start of the mapping. size is 1, 2 or 4 bytes.
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
};

struct Access {
    enum Kind : uint8_t { Read, Write, Op } kind;
    uint8_t size;
    uint32_t addr;  // for Op: unused
    uint32_t value; // for Op: the operand, if any
    Time time;
    const char *op; // for Op: its name ("dsb", "msr primask", ...)
};

class Bus {
  public:
    explicit Bus(Clock &clock) : clock_(clock) {}

    // Accesses to [base, base + size) reach dev at offsets from dev_offset up.
    void map(uint32_t base, uint32_t size, Device &dev, std::string name, uint32_t dev_offset = 0);

    uint32_t read(uint32_t addr, unsigned size) {
        Region *r = find(addr, size);
        if (!r || (addr & (size - 1)) || trace_reads_) return read_slow(addr, size);
        read_waits_ = false;
        return r->dev->read(addr - r->base + r->dev_offset, size);
    }
    void write(uint32_t addr, uint32_t value, unsigned size) {
        Region *r = find(addr, size);
        if (!r || (addr & (size - 1)) || trace_writes_) return write_slow(addr, value, size);
        r->dev->write(addr - r->base + r->dev_offset, value, size);
    }
    // Host-side inspection: no trace, no side effects beyond the model's read.
    uint32_t peek32(uint32_t addr);
    // A debugger's access: the core's, side effects included, except that an access the chip
    // refuses comes back as nothing (or false) instead of reaching the fault handler.
    std::optional<uint32_t> debug_read(uint32_t addr, unsigned size);
    bool debug_write(uint32_t addr, uint32_t value, unsigned size);

    void op(const char *name, uint32_t value = 0);

    // Tracing of firmware accesses. Reads are kept only when asked for.
    void trace(bool writes, bool reads = false) {
        trace_writes_ = writes;
        trace_reads_ = reads;
    }
    const std::vector<Access> &trace_log() const { return log_; }
    void clear_trace() { log_.clear(); }
    // The writes (in order) that fall inside [lo, hi].
    std::vector<Access> writes_in(uint32_t lo, uint32_t hi) const;

    // For models, during a read: what it returns changes only through a clock event.
    void read_waits() { read_waits_ = true; }
    // For masters, after a read: whether the model marked it so.
    bool last_read_waits() const { return read_waits_; }

    // Called for an access the chip refuses (why: "unmapped", "read-only", ...). The default
    // prints the access and aborts; when a handler returns, the access has no effect (a read
    // gives 0).
    using FaultHandler = std::function<void(uint32_t addr, bool write, unsigned size, const char *why)>;
    void on_fault(FaultHandler h) { fault_ = std::move(h); }

    // For models: an access inside a mapping that the model refuses. The model leaves the
    // access without effect when this returns.
    void fault(uint32_t addr, bool write, unsigned size, const char *why = "unmapped");

    struct Mapping {
        uint32_t base, size;
        const std::string &name;
    };
    // Everything mapped, in the order it was mapped.
    std::vector<Mapping> mappings() const;

  private:
    struct Region {
        uint32_t base, size;
        Device *dev;
        std::string name;
        uint32_t dev_offset;
    };
    // The firmware's accesses come here first: inline while they stay in the region of the
    // access before.
    Region *find(uint32_t addr, unsigned size) {
        if (last_ && addr - last_->base < last_->size && last_->size - (addr - last_->base) >= size) return last_;
        return find_slow(addr, size);
    }
    Region *find_slow(uint32_t addr, unsigned size);
    // Runs an access with the chip's refusals caught: false if it refused.
    bool unrefused(const std::function<void()> &access);
    uint32_t read_slow(uint32_t addr, unsigned size);
    void write_slow(uint32_t addr, uint32_t value, unsigned size);

    Clock &clock_;
    std::deque<Region> regions_; // stable addresses for the lookup below
    // The regions that overlap each 1 MiB of the address space: a lookup scans one or two.
    static constexpr unsigned granule_shift = 20;
    std::array<std::vector<Region *>, (1u << (32 - granule_shift))> granules_;
    Region *last_ = nullptr;
    bool trace_writes_ = false, trace_reads_ = false;
    bool read_waits_ = false;
    std::vector<Access> log_;
    FaultHandler fault_;
};

} // namespace sim
