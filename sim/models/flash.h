// Embedded flash: 2 MiB in two banks of eight 128 KiB sectors, and its controller.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/models/core.h"
#include "sim/regblock.h"

namespace sim {

class Flash {
  public:
    static constexpr uint32_t mem_base = 0x08000000, mem_size = 0x200000;
    static constexpr uint32_t regs_base = 0x52002000;

    Flash(Clock &clock, Core &core);
    Device &memory() { return memory_; }
    RegBlock &registers() { return regs_; }
    std::vector<uint8_t> &cells() { return cells_; }

  private:
    class Memory : public Device {
      public:
        explicit Memory(Flash &f) : f_(f) {}
        // The offset counts from the first cell, not from mem_base, and offset + size must stay
        // within mem_size.
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, uint32_t value, unsigned size) override;

      private:
        Flash &f_;
    };

    Clock &clock_;
    Core &core_;
    std::vector<uint8_t> cells_;
    // Holds a reference to this very Flash, so the object must stay where it was built: a copy's
    // memory would still read the original's cells.
    Memory memory_{*this};
    RegBlock regs_{"FLASH", 0x200};
};

} // namespace sim
