// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/misc.h"

namespace sim {

// Defines small register blocks that mostly just hold values; the unique ID packs bytes into
// words, and the random number block computes its status and data on each read.
Dbgmcu::Dbgmcu() : RegBlock("DBGMCU", 0x1000) {
    define(0x00, default_idcode, 0);
    for (uint32_t off : {0x04u, 0x34u, 0x3Cu, 0x44u, 0x4Cu, 0x54u}) define(off);
}

UniqueId::UniqueId() : RegBlock("UID", 0x84) {
    define(0x0, 0, 0);
    define(0x4, 0, 0);
    define(0x8, 0, 0);
    define(0x80, 2048, 0); // F_SIZE in KiB
    set_bytes(default_uid);
}

void UniqueId::set_bytes(const std::array<uint8_t, 12> &b) {
    for (unsigned w = 0; w < 3; ++w) {
        // The lowest address goes to the low byte: 1F A0 33 00 becomes 0x0033A01F.
        value(4 * w) = uint32_t(b[4 * w]) | uint32_t(b[4 * w + 1]) << 8 | uint32_t(b[4 * w + 2]) << 16 |
                       uint32_t(b[4 * w + 3]) << 24;
    }
}

std::array<uint8_t, 12> UniqueId::bytes() {
    std::array<uint8_t, 12> b{};
    for (unsigned i = 0; i < 12; ++i) b[i] = uint8_t(value(i & ~3u) >> (8 * (i & 3)));
    return b;
}

Rng::Rng() : RegBlock("RNG", 0x400) {
    define(0x0);
    auto &sr = define(0x4, 0, 0);
    sr.on_read = [this](Reg &) { return (value(0x0) & 4) ? 1u : 0u; }; // DRDY while enabled
    auto &dr = define(0x8, 0, 0);
    // The register's value is the generator's state, so each read advances it and the sequence
    // repeats from run to run.
    dr.on_read = [](Reg &r) { return r.value = r.value * 1664525u + 1013904223u; };
}

Axi::Axi() : RegBlock("AXI", 0x100000) { define(TARG7_FN_MOD); }

} // namespace sim
