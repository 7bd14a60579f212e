/*
 * Keeps flash contents in a byte array that starts as 0xFF and serves bus reads from it; bus
 * writes leave it unchanged.
 */
#include "sim/models/flash.h"

#include <cstring>

namespace sim {

Flash::Flash(Clock &clock, Core &core) : clock_(clock), core_(core), cells_(mem_size, 0xFF) {
    for (uint32_t bank : {0x000u, 0x100u}) {
        regs_.define(bank + 0x00, 0x37);
        regs_.define(bank + 0x04);
        regs_.define(bank + 0x0C, 0x31);
        regs_.define(bank + 0x10);
        regs_.define(bank + 0x14);
    }
}

uint32_t Flash::Memory::read(uint32_t offset, unsigned size) {
    uint32_t v = 0;
    // Narrow reads keep v's remaining bytes zero.
    std::memcpy(&v, &f_.cells_[offset], size);
    return v;
}

void Flash::Memory::write(uint32_t, uint32_t, unsigned) {}

} // namespace sim
