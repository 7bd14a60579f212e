// SPDX-License-Identifier: Apache-2.0
#include "sim/chip/models/rcc.h"

#include <algorithm>

namespace sim {

// Models the power, RTC and reset-and-clock blocks as registers with read and write hooks. Many
// ready bits are derived on read from the stored enable bits, so firmware that polls them does not
// wait. Writes to the RTC backup registers and to BDCR take effect only with Pwr's DBP bit set.
// Clock frequencies are worked out on request from the registers and sws_, the source in use.
// After a register write or a system reset, Rcc calls its clock listeners so that dependent timers
// can follow.
Pwr::Pwr() : RegBlock("PWR", 0x400) {
    define(0x00, 0xF000C000);                 // CR1
    auto &csr1 = define(0x04, 0x00002000, 0); // CSR1: ACTVOSRDY
    (void)csr1;
    auto &cr2 = define(0x08, 0, 0x1); // CR2: BREN, BRRDY follows
    cr2.on_read = [](Reg &r) { return r.value | ((r.value & 1) << 16); };
    auto &cr3 = define(0x0C, 0x00000006, 0x030003FF); // CR3: USB33RDY follows USB33DEN
    cr3.on_read = [](Reg &r) { return r.value | ((r.value >> 24 & 1) << 26); };
    define(0x10);                                  // CPUCR
    auto &d3cr = define(0x18, 0x00004000, 0xC000); // D3CR: VOSRDY when the scale is set
    // Bit 13 is set on every read, whatever is stored, so a wait for it ends at once.
    d3cr.on_read = [](Reg &r) { return r.value | (1u << 13); };
    define(0x20);
    define(0x24);
    define(0x28);
}

void Pwr::system_reset() {
    // Both are read before reset() overwrites them. CR1 is not kept, so DBP falls back to 0 and
    // firmware must set it again before it can write the backup domain.
    uint32_t cr2 = value(0x08), cr3 = value(0x0C);
    reset();
    value(0x08) = cr2;
    value(0x0C) = cr3;
}

bool Pwr::dbp() const { return const_cast<Pwr *>(this)->value(0x00) & (1u << 8); }

Rtc::Rtc(const Pwr &pwr) : RegBlock("RTC", 0x400) {
    for (uint32_t off : {0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u, 0x14u, 0x18u, 0x1Cu, 0x24u, 0x28u, 0x2Cu, 0x30u, 0x34u,
                         0x38u, 0x3Cu, 0x40u, 0x44u, 0x48u, 0x4Cu})
        define(off);
    for (unsigned i = 0; i < 32; ++i) {
        auto &r = define(0x50 + 4 * i);
        // Backup-domain writes take effect only while DBP is set.
        r.on_write = [&pwr](uint32_t old, uint32_t &now) {
            // Putting the old value back cancels the write. DBP is looked up at each write, so Pwr
            // must outlive this block.
            if (!pwr.dbp()) now = old;
        };
    }
}

uint32_t Rtc::backup(unsigned i) const { return const_cast<Rtc *>(this)->value(0x50 + 4 * i); }
void Rtc::set_backup(unsigned i, uint32_t v) { value(0x50 + 4 * i) = v; }
void Rtc::clear_backup() {
    for (unsigned i = 0; i < 32; ++i) set_backup(i, 0);
}

namespace {
// Ready flags that follow their enable bit at once.
uint32_t with_ready_bits(uint32_t cr) {
    const std::pair<int, int> follow[] = {{0, 2}, {7, 8}, {12, 13}, {16, 17}, {24, 25}, {26, 27}, {28, 29}};
    for (auto [on, rdy] : follow) {
        // Cleared first, so a ready bit written by firmware cannot outlast its enable: 0x25 reads
        // as 0xC025, 0x24 as 0xC020.
        cr &= ~(1u << rdy);
        if (cr & (1u << on)) cr |= 1u << rdy;
    }
    return cr | (1u << 14) | (1u << 15); // D1 and D2 domain clocks ready
}
} // namespace

Rcc::Rcc(const Pwr &pwr, Rtc &rtc) : RegBlock("RCC", 0x400) {
    auto &cr = define(CR, 0x00000025);
    cr.on_read = [](Reg &r) { return with_ready_bits(r.value); };
    for (uint32_t off : {0x04u, 0x08u, 0x0Cu, 0x18u, 0x1Cu, 0x20u, 0x34u, 0x3Cu, 0x44u, 0x4Cu, 0x50u, 0x54u, 0x58u,
                         0x60u, 0x64u, 0x68u, 0xA0u, 0xA8u})
        define(off);
    auto &cfgr = define(CFGR, 0, ~0x38u);
    // The switch happens only to a source that runs; SWS shows the one in use.
    cfgr.on_write = [this](uint32_t, uint32_t &now) {
        // A source that is off leaves sws_ as it was, and the test is made only on this write:
        // firmware must turn PLL1 on in CR before it writes SW = 3.
        if (source_ready(now & 7u)) sws_ = now & 7u;
    };
    cfgr.on_read = [this](Reg &r) { return (r.value & ~0x38u) | (sws_ << 3); };
    define(0x28, 0x02020200);
    define(0x2C, 0x01FF0000);
    define(0x30, 0x01010280);
    define(0x38, 0x01010280);
    define(0x40, 0x01010280);
    auto &bdcr = define(BDCR, 0, ~BDCR_LSERDY);
    bdcr.on_read = [](Reg &r) { return r.value | ((r.value & 1u) << 1); }; // LSERDY
    bdcr.on_write = [&pwr, &rtc](uint32_t old, uint32_t &now) {
        if (!pwr.dbp()) {
            now = old;
            return;
        }
        // Acts on the rising edge only, so rewriting BDCR with VSWRST held does not clear the
        // backup registers again.
        if ((now & BDCR_VSWRST) && !(old & BDCR_VSWRST)) rtc.clear_backup();
        if (now & BDCR_VSWRST) now = BDCR_VSWRST; // held in reset: everything else clears
    };
    auto &csr = define(CSR);
    csr.on_read = [](Reg &r) { return r.value | ((r.value & 1u) << 1); }; // LSIRDY
    for (uint32_t off = 0x7C; off <= 0x9C; off += 4) {
        auto &r = define(off);
        // The offset is captured by value because the loop variable is gone when the hook runs.
        // Callbacks are searched on each write, so they can be registered after construction. Old
        // 0x1 and new 0x5 give rising 0x4: a bit held at 1 does not fire again.
        r.on_write = [this, off](uint32_t old, uint32_t &now) {
            uint32_t rising = now & ~old;
            for (auto &p : pulses_)
                if (p.reg == off && (rising & (1u << p.bit))) p.fn();
        };
    }
    // The flags are the chip's; only the remove-flags request is writable, and while it is
    // set every flag reads clear.
    auto &rsr = define(RSR, 0, RSR_RMVF);
    rsr.on_write = [](uint32_t, uint32_t &now) {
        if (now & RSR_RMVF) now = RSR_RMVF;
    };
    for (uint32_t off = 0xD4; off <= 0x11C; off += 4) {
        if (off == 0xF8) continue;
        define(off);
    }
    define(0x130, 0, 0);
}

namespace {
constexpr uint32_t hsi_hz = 64000000, csi_hz = 4000000, lse_hz = 32768;

uint32_t field(uint32_t v, unsigned lo, unsigned width) { return v >> lo & ((1u << width) - 1); }

// D1CPRE and HPRE: 0 to 7 divide by 1, then 2, 4, 8, 16, 64, 128, 256, 512.
uint32_t ahb_divider(uint32_t code) {
    // A table, as the ratios skip 32: code 11 gives 16 and code 12 gives 64. Codes above 15 would
    // run past its end, so callers pass a 4-bit field.
    static const uint32_t div[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return code < 8 ? 1 : div[code - 8];
}
// The APB prescalers: 0 to 3 divide by 1, then 2, 4, 8, 16.
uint32_t apb_divider(uint32_t code) { return code < 4 ? 1 : 1u << (code - 3); }
} // namespace

// With the reset dividers, HSI at 64 MHz and PLL1 on, DIVM = 32 and DIVN = 128 give a VCO of 64 *
// 129 / 32 = 258 MHz, and DIVP = 1 then gives a p output of 129 MHz.
uint64_t Rcc::pll_hz(unsigned pll, PllOut out) {
    uint32_t cr = value(CR), cksel = value(PLLCKSELR), cfg = value(PLLCFGR);
    if (pll < 1 || pll > 3 || !(cr >> (24 + 2 * (pll - 1)) & 1)) return 0;
    // Output enables DIVP1EN..DIVR3EN from bit 16, three per PLL.
    if (!(cfg >> (16 + 3 * (pll - 1) + unsigned(out)) & 1)) return 0;
    uint64_t in;
    switch (field(cksel, 0, 2)) {
    case 0: in = hsi_ck_hz(); break;
    case 1: in = csi_hz; break;
    case 2: in = cr >> 16 & 1 ? hse_hz : 0; break;
    default: return 0;
    }
    uint32_t divm = field(cksel, 4 + 8 * (pll - 1), 6);
    if (divm == 0) return 0; // prescaler off
    uint32_t divr = value(PLL1DIVR + 8 * (pll - 1));
    uint32_t frac = cfg >> (4 * (pll - 1)) & 1 ? field(value(PLL1FRACR + 8 * (pll - 1)), 3, 13) : 0;
    // VCO = ref * (DIVN + 1 + FRACN / 2^13).
    uint64_t vco = in * ((uint64_t(field(divr, 0, 9)) + 1) * 8192 + frac) / divm / 8192;
    static const unsigned lo[] = {9, 16, 24};
    return vco / (field(divr, lo[unsigned(out)], 7) + 1);
}

uint64_t Rcc::hsi_ck_hz() { return hsi_hz >> field(value(CR), 3, 2); } // HSIDIV

bool Rcc::source_ready(uint32_t sw) {
    uint32_t cr = with_ready_bits(value(CR));
    static const unsigned ready_bit[] = {2, 8, 17, 25};
    return sw < 4 && (cr >> ready_bit[sw] & 1);
}

uint64_t Rcc::source_hz(uint32_t sw) {
    switch (sw) {
    case 0: return hsi_ck_hz();
    case 1: return csi_hz;
    case 2: return hse_hz;
    case 3: return pll_hz(1, PllOut::p);
    default: return 0;
    }
}

uint64_t Rcc::sys_hz() { return source_hz(sws_); }
uint64_t Rcc::cpu_hz() { return sys_hz() / ahb_divider(field(value(D1CFGR), 8, 4)); }
uint64_t Rcc::hclk_hz() { return cpu_hz() / ahb_divider(field(value(D1CFGR), 0, 4)); }
uint64_t Rcc::pclk1_hz() { return hclk_hz() / apb_divider(field(value(D2CFGR), 4, 3)); }

uint64_t Rcc::apb1_timer_hz() {
    uint32_t div = apb_divider(field(value(D2CFGR), 4, 3));
    bool timpre = value(CFGR) >> 15 & 1;
    // The timers run at twice (TIMPRE: four times) their bus clock, never above hclk.
    uint64_t t = pclk1_hz() * (div == 1 ? 1 : timpre ? 4 : 2);
    // The cap matters for a divider of 2 with TIMPRE set: four times hclk / 2 would be twice hclk.
    return std::min(t, hclk_hz());
}

uint64_t Rcc::usart234578_hz() {
    switch (field(value(D2CCIP2R), 0, 3)) {
    case 0: return pclk1_hz();
    case 1: return pll_hz(2, PllOut::q);
    case 2: return pll_hz(3, PllOut::q);
    case 3: return hsi_ck_hz();
    case 4: return csi_hz;
    case 5: return value(BDCR) & 1 ? lse_hz : 0;
    default: return 0;
    }
}

void Rcc::on_reset_pulse(uint32_t rstr_offset, uint32_t bit, std::function<void()> fn) {
    pulses_.push_back({rstr_offset, bit, std::move(fn)});
}

void Rcc::system_reset(uint32_t flags) {
    // Saved before reset() overwrites them, with RMVF dropped so that the request is not still
    // held afterwards.
    uint32_t rsr = value(RSR) & ~RSR_RMVF, bdcr = value(BDCR);
    reset();
    value(RSR) = rsr | flags;
    value(BDCR) = bdcr;
    // The source in use is not a register, so reset() leaves it; it must be back at HSI before the
    // listeners ask for rates.
    sws_ = 0;
    for (auto &fn : clock_listeners_) fn();
}

void Rcc::write(uint32_t offset, uint32_t v, unsigned size) {
    // The register is updated first, so the listeners compute from the new settings. They run even
    // when no rate changed.
    RegBlock::write(offset, v, size);
    for (auto &fn : clock_listeners_) fn();
}

} // namespace sim
