// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/core.h"

namespace sim {

// Models the core's system control registers, with the side effects of a write attached to each
// register as a callback. The MPU's region registers are windows onto rbar_ and rasr_, selected by
// MPU_RNR. Cache maintenance writes feed dc_cleaned_ and ic_invalidated_, which count only work
// done while the cache is off; dcache_clean() and icache_invalidated() report from them.
Core::Core() : RegBlock("SCS", 0x1000) {
    for (uint32_t off : {0x004u, 0x008u}) define(off);
    define_read_only(0xD00, 0x411FC272); // CPUID: Cortex-M7 r1p2
    for (uint32_t off : {0xD04u, 0xD10u, 0xD18u, 0xD1Cu, 0xD20u, 0xD24u, 0xD28u, 0xD2Cu, 0xD30u, 0xD34u, 0xD38u,
                         0xD3Cu, 0xD88u, 0xF00u, 0xF34u, 0xF38u, 0xF3Cu, 0xF98u, 0xF9Cu, 0xFA0u, 0xFA8u})
        define(off);
    define(VTOR, 0, 0xFFFFFF80);
    // AIRCR: a write without VECTKEY is ignored; reads show VECTKEYSTAT and PRIGROUP.
    auto &aircr = define(AIRCR);
    aircr.on_read = [](Reg &r) { return 0xFA050000u | r.value; };
    aircr.on_write = [this](uint32_t old, uint32_t &now) {
        constexpr uint32_t VECTKEY = 0x05FA, SYSRESETREQ = 1u << 2, PRIGROUP = 0x700;
        if (now >> 16 != VECTKEY) {
            now = old;
            return;
        }
        bool reset = now & SYSRESETREQ;
        now &= PRIGROUP;
        if (reset && on_reset_request) {
            on_reset_request();
            now = 0; // as the reset left it
        }
    };
    auto &ccr = define(CCR, 0x00000200);
    ccr.on_write = [this](uint32_t old, uint32_t &now) {
        // Switching the cache either way voids the record, so the cleaning has to follow the
        // latest switch-off.
        if ((old ^ now) & CCR_DC) dc_cleaned_.reset();
        if ((old ^ now) & CCR_IC) ic_invalidated_ = false;
        if ((old & CCR_DC) && !(now & CCR_DC) && on_dcache_off) on_dcache_off();
    };
    define_read_only(0xD78, 0x09000003); // CLIDR
    define_read_only(0xD7C, 0x8303C003); // CTR
    define(CSSELR, 0, 0xF);
    auto &ccsidr = define_read_only(CCSIDR);
    ccsidr.on_read = [this](Reg &) { return (value(CSSELR) & 1) ? icache_ccsidr : dcache_ccsidr; };
    define_read_only(0xD90, 0x00001000); // MPU_TYPE: 16 regions
    define(MPU_CTRL, 0, 0x7);
    define(MPU_RNR, 0, 0xF);
    auto &rbar = define(MPU_RBAR);
    rbar.on_read = [this](Reg &) { return rbar_[value(MPU_RNR) & 15] | (value(MPU_RNR) & 15); };
    rbar.on_write = [this](uint32_t, uint32_t &now) {
        // Bit 4 makes the write choose its own region. 0x20000013 sets MPU_RNR to 3 and stores
        // 0x20000000 there; reading back gives 0x20000003.
        if (now & 0x10) value(MPU_RNR) = now & 15;
        rbar_[value(MPU_RNR) & 15] = now & ~0x1Fu;
    };
    auto &rasr = define(MPU_RASR);
    rasr.on_read = [this](Reg &) { return rasr_[value(MPU_RNR) & 15]; };
    rasr.on_write = [this](uint32_t, uint32_t &now) { rasr_[value(MPU_RNR) & 15] = now; };
    // Cache maintenance operations are write-only.
    for (uint32_t off = ICIALLU; off <= 0xF78; off += 4) {
        auto &r = define(off);
        r.on_read = [](Reg &) { return 0u; };
    }
    reg(DCIMVAC).on_write = [this](uint32_t, uint32_t &now) {
        if (on_dcimvac) on_dcimvac(now);
    };
    // Set/way operand of the 4-way, 32-byte-line cache: way in bits 31:30, set in 11:5.
    reg(DCCISW).on_write = [this](uint32_t, uint32_t &now) {
        // One bit for each line: 0x40000020 is way 1, set 1, so bit 1 * 128 + 1 = 129.
        if (!(value(CCR) & CCR_DC)) dc_cleaned_.set((now >> 30) * dcache_sets + (now >> 5) % dcache_sets);
    };
    reg(ICIALLU).on_write = [this](uint32_t, uint32_t &) {
        if (!(value(CCR) & CCR_IC)) ic_invalidated_ = true;
    };
    define(ITCMCR, 0x00000078, 0x7); // size field: 64 KiB, EN clear
    define(DTCMCR, 0x00000080, 0x7); // size field: 128 KiB, EN clear
}

// The region arrays, cache records and special registers live outside the register block, so
// reset() alone would leave them. The callbacks stay connected.
void Core::system_reset() {
    reset();
    rbar_.fill(0);
    rasr_.fill(0);
    dc_cleaned_.reset();
    ic_invalidated_ = false;
    primask = basepri = msp = psp = control = ipsr = 0;
    handoff.reset();
}

// Needs all 4 * 128 = 512 set/way bits; a loop that misses one line leaves this false.
bool Core::dcache_clean() { return !(value(CCR) & CCR_DC) && dc_cleaned_.all(); }

bool Core::icache_invalidated() { return !(value(CCR) & CCR_IC) && ic_invalidated_; }

// Sets CCR through value(), which runs no write callback, so the cache records are cleared by hand
// here.
void Core::startup_state() {
    value(CCR) |= CCR_DC | CCR_IC;
    dc_cleaned_.reset();
    ic_invalidated_ = false;
    value(VTOR) = 0x08000000;
    control = 2; // SPSEL: thread mode on the process stack
}

} // namespace sim
