// Clock tree bring-up on the STM32H743, driven by the board's settings.
#include "hw/mmio.h"
#include "kit/hal.h"

namespace {

constexpr uint32_t PWR = 0x58024800;
constexpr uint32_t PWR_CR1 = PWR + 0x00, PWR_CSR1 = PWR + 0x04, PWR_CR2 = PWR + 0x08,
                   PWR_CR3 = PWR + 0x0C, PWR_D3CR = PWR + 0x18;
constexpr uint32_t PWR_CR1_DBP = 1u << 8, PWR_CSR1_ACTVOSRDY = 1u << 13,
                   PWR_CR2_BREN = 1u << 0, PWR_CR2_BRRDY = 1u << 16, PWR_D3CR_VOSRDY = 1u << 13;

constexpr uint32_t RCC = 0x58024400;
constexpr uint32_t RCC_CR = RCC + 0x00, RCC_CFGR = RCC + 0x10, RCC_D1CFGR = RCC + 0x18,
                   RCC_D2CFGR = RCC + 0x1C, RCC_D3CFGR = RCC + 0x20, RCC_PLLCKSELR = RCC + 0x28,
                   RCC_PLLCFGR = RCC + 0x2C, RCC_PLL1DIVR = RCC + 0x30,
                   RCC_PLL1FRACR = RCC + 0x34, RCC_PLL2DIVR = RCC + 0x38,
                   RCC_PLL2FRACR = RCC + 0x3C, RCC_PLL3DIVR = RCC + 0x40,
                   RCC_PLL3FRACR = RCC + 0x44, RCC_D1CCIPR = RCC + 0x4C,
                   RCC_D2CCIP1R = RCC + 0x50, RCC_D2CCIP2R = RCC + 0x54,
                   RCC_D3CCIPR = RCC + 0x58, RCC_BDCR = RCC + 0x70, RCC_CSR = RCC + 0x74,
                   RCC_AHB2ENR = RCC + 0xDC, RCC_APB4ENR = RCC + 0xF4,
                   RCC_AHB2LPENR = RCC + 0x104, RCC_APB4LPENR = RCC + 0x11C;
constexpr uint32_t RCC_CR_HSION = 1u << 0, RCC_CR_HSIRDY = 1u << 2, RCC_CR_CSION = 1u << 7,
                   RCC_CR_HSI48ON = 1u << 12, RCC_CR_HSI48RDY = 1u << 13,
                   RCC_CR_HSEON = 1u << 16, RCC_CR_HSERDY = 1u << 17, RCC_CR_HSEBYP = 1u << 18,
                   RCC_CR_PLL1ON = 1u << 24, RCC_CR_PLL1RDY = 1u << 25,
                   RCC_CR_PLL2ON = 1u << 26, RCC_CR_PLL2RDY = 1u << 27,
                   RCC_CR_PLL3ON = 1u << 28, RCC_CR_PLL3RDY = 1u << 29;
constexpr uint32_t RCC_CFGR_SW_PLL1 = 3, RCC_CFGR_SWS_MASK = 7u << 3, RCC_CFGR_SWS_PLL1 = 3u << 3;
constexpr uint32_t RCC_BDCR_RTCSEL_MASK = 3u << 8, RCC_BDCR_VSWRST = 1u << 16;
constexpr uint32_t RCC_APB4ENR_SYSCFGEN = 1u << 1;
constexpr uint32_t RCC_AHB2ENR_SRAMEN = 7u << 29; // SRAM1, SRAM2, SRAM3

constexpr uint32_t FLASH_ACR = 0x52002000;
constexpr uint32_t AXI_TARG7_FN_MOD = 0x51008108;
constexpr uint32_t AXI_READ_ISS_OVERRIDE = 1;

// Spins with no time limit until all the given bits are set at once, so a supply or clock that
// never gets ready holds start-up here.
void wait_set(uint32_t addr, uint32_t bits) {
    while ((mmio_read32(addr) & bits) != bits) {
    }
}

// The voltage must be up and reported ready before any later step raises the clocks, so this runs
// first.
void supply_and_scale(const stm32_clock_settings &c) {
    mmio_write32(PWR_CR3, c.pwr_cr3);
    wait_set(PWR_CSR1, PWR_CSR1_ACTVOSRDY);
    mmio_write32(PWR_CR2, c.pwr_cr2);
    // BRRDY only comes up with the backup regulator enabled; without this test a board that leaves
    // BREN clear would wait forever.
    if (c.pwr_cr2 & PWR_CR2_BREN) wait_set(PWR_CR2, PWR_CR2_BRRDY);
    mmio_write32(PWR_CR1, c.pwr_cr1);
    // Set after the whole-register write above, which would clear the bit again if the board's
    // value lacks it.
    mmio_set32(PWR_CR1, PWR_CR1_DBP); // backup-domain access, left open
    mmio_write32(PWR_D3CR, c.pwr_d3cr);
    wait_set(PWR_D3CR, PWR_D3CR_VOSRDY);
}

// A backup domain whose RTC clock source is not the board's is reset; that clears the RTC
// backup registers too. Needs backup-domain write access, opened above.
void backup_domain(const stm32_clock_settings &c) {
    // The field is compared in place, so rtc_source must already sit in bits 8 and 9: selection 1
    // is 0x100. On a match the domain is left untouched.
    if ((mmio_read32(RCC_BDCR) & RCC_BDCR_RTCSEL_MASK) != c.rtc_source) {
        mmio_write32(RCC_BDCR, RCC_BDCR_VSWRST);
        // The reset lasts as long as the bit is set; this write releases the domain.
        mmio_write32(RCC_BDCR, 0);
    }
}

void oscillators(const stm32_clock_settings &c) {
    mmio_set32(RCC_CR, RCC_CR_HSION);
    wait_set(RCC_CR, RCC_CR_HSIRDY);
    mmio_set32(RCC_CR, RCC_CR_HSI48ON);
    wait_set(RCC_CR, RCC_CR_HSI48RDY);
    // The bypass bit can only change while HSE is off, so it is cleared before HSEON; HSE then
    // runs as a crystal oscillator.
    mmio_clear32(RCC_CR, RCC_CR_HSEBYP);
    mmio_set32(RCC_CR, RCC_CR_HSEON);
    wait_set(RCC_CR, RCC_CR_HSERDY);
    mmio_clear32(RCC_CR, RCC_CR_CSION);
    mmio_write32(RCC_CSR, c.rcc_csr);
}

// Sources, dividers and fractions are written before the PLLs are enabled, because a running PLL
// does not accept new ones.
void plls(const stm32_clock_settings &c) {
    mmio_write32(RCC_PLLCKSELR, c.pllckselr);
    mmio_write32(RCC_PLLCFGR, c.pllcfgr);
    mmio_write32(RCC_PLL1DIVR, c.pll1divr);
    mmio_write32(RCC_PLL1FRACR, c.pll1fracr);
    mmio_write32(RCC_PLL2DIVR, c.pll2divr);
    mmio_write32(RCC_PLL2FRACR, c.pll2fracr);
    mmio_write32(RCC_PLL3DIVR, c.pll3divr);
    mmio_write32(RCC_PLL3FRACR, c.pll3fracr);
    mmio_set32(RCC_CR, RCC_CR_PLL1ON | RCC_CR_PLL2ON | RCC_CR_PLL3ON);
    // All three must lock, even one whose outputs the board leaves off.
    wait_set(RCC_CR, RCC_CR_PLL1RDY | RCC_CR_PLL2RDY | RCC_CR_PLL3RDY);
}

// The prescalers go in while the core still runs on its old clock, so no bus is overdriven at the
// moment PLL1 takes over.
void buses_and_switch(const stm32_clock_settings &c) {
    mmio_write32(RCC_D1CFGR, c.d1cfgr);
    mmio_write32(RCC_D2CFGR, c.d2cfgr);
    mmio_write32(RCC_D3CFGR, c.d3cfgr);
    mmio_write32(RCC_D1CCIPR, c.d1ccipr);
    mmio_write32(RCC_D2CCIP1R, c.d2ccip1r);
    mmio_write32(RCC_D2CCIP2R, c.d2ccip2r);
    mmio_write32(RCC_D3CCIPR, c.d3ccipr);
    // Wait states first: the flash must keep up before the core runs at 400 MHz.
    mmio_write32(FLASH_ACR, c.flash_acr);
    // The whole register is compared, so flash_acr may hold only bits that read back as written.
    while (mmio_read32(FLASH_ACR) != c.flash_acr) {
    }
    mmio_write32(RCC_CFGR, c.cfgr);
    // The switch field is ORed in, so the board's cfgr must leave it 0: a stray bit 2 would turn 3
    // into 7.
    mmio_write32(RCC_CFGR, c.cfgr | RCC_CFGR_SW_PLL1);
    // SW only asks for the switch; SWS shows the source really in use.
    while ((mmio_read32(RCC_CFGR) & RCC_CFGR_SWS_MASK) != RCC_CFGR_SWS_PLL1) {
    }
}

void memories_and_interconnect() {
    mmio_set32(RCC_APB4ENR, RCC_APB4ENR_SYSCFGEN);
    // The low-power register has the same bit layout and keeps the clock running while the core
    // sleeps. The read after it makes sure the write has arrived before going on.
    mmio_set32(RCC_APB4LPENR, RCC_APB4ENR_SYSCFGEN);
    (void)mmio_read32(RCC_APB4LPENR);
    mmio_set32(RCC_AHB2ENR, RCC_AHB2ENR_SRAMEN);
    mmio_set32(RCC_AHB2LPENR, RCC_AHB2ENR_SRAMEN);
    (void)mmio_read32(RCC_AHB2LPENR);
    // Limits this interconnect target to one outstanding read at a time.
    mmio_write32(AXI_TARG7_FN_MOD, AXI_READ_ISS_OVERRIDE);
}

// The shift binds tighter than the mask: field(0x1234, 4, 8) is 0x23. The width must stay below
// 32.
uint32_t field(uint32_t v, unsigned lo, unsigned width) { return v >> lo & ((1u << width) - 1); }

constexpr uint32_t hsi_hz = 64000000, csi_hz = 4000000, lse_hz = 32768;

// Output P, Q or R (0, 1, 2) of PLL n (1 to 3), 0 when the settings leave it off.
uint32_t pll_hz(const stm32_clock_settings &c, unsigned n, unsigned out) {
    // Enable bits start at bit 16, three for each PLL in the order P, Q, R: PLL2 Q is 16 + 3 + 1 =
    // bit 20.
    if (!(c.pllcfgr >> (16 + 3 * (n - 1) + out) & 1)) return 0;
    uint32_t in;
    switch (field(c.pllckselr, 0, 2)) {
    case 0: in = hsi_hz; break;
    case 1: in = csi_hz; break;
    case 2: in = c.hse_hz; break;
    default: return 0;
    }
    const uint32_t divr[] = {c.pll1divr, c.pll2divr, c.pll3divr};
    // The input dividers are 6 bits wide and 8 bits apart: bit 4 for PLL1, 12 for PLL2, 20 for
    // PLL3. 0 means the PLL gets no input, and must not reach the division below.
    uint32_t divm = field(c.pllckselr, 4 + 8 * (n - 1), 6);
    if (divm == 0) return 0;
    static const unsigned lo[] = {9, 16, 24};
    // Fractional parts are not used by any board: integer N only.
    uint64_t vco = uint64_t(in) / divm * (field(divr[n - 1], 0, 9) + 1);
    // Multiplier and dividers are stored minus one: 8 MHz in, divm 1, N field 99 and P field 1
    // give 800 MHz / 2 = 400 MHz. The product is 64-bit so that it cannot wrap.
    return uint32_t(vco / (field(divr[n - 1], lo[out], 7) + 1));
}

// APB1 after the switch to PLL1 P: D1CPRE, HPRE, then D2PPRE1.
uint32_t pclk1_hz(const stm32_clock_settings &c) {
    // D1CPRE and HPRE: 8 to 15 divide by 2, 4, 8, 16, 64, 128, 256, 512.
    auto ahb = [](uint32_t code) {
        // There is no divide by 32: code 11 gives 2 << 3 = 16, code 12 gives 4 << 4 = 64.
        return code < 8 ? 1u : code < 12 ? 2u << (code - 8) : 4u << (code - 8);
    };
    // Codes 4 to 7 divide by 2, 4, 8 and 16.
    auto apb = [](uint32_t code) { return code < 4 ? 1u : 1u << (code - 3); };
    return pll_hz(c, 1, 0) / ahb(field(c.d1cfgr, 8, 4)) / ahb(field(c.d1cfgr, 0, 4)) /
           apb(field(c.d2cfgr, 4, 3));
}

} // namespace

// Worked out from the board's settings, not read from the registers. Returns 0 for an unknown
// source or a PLL output that is off, so check before dividing by it.
uint32_t stm32_usart_kernel_hz(void) {
    const stm32_clock_settings &c = board_clock_settings;
    switch (field(c.d2ccip2r, 0, 3)) {
    case 0: return pclk1_hz(c);
    case 1: return pll_hz(c, 2, 1);
    case 2: return pll_hz(c, 3, 1);
    case 3: return hsi_hz;
    case 4: return csi_hz;
    case 5: return lse_hz;
    default: return 0;
    }
}

// The order matters: voltage before speed, backup access before the backup domain, oscillators
// before the PLLs they feed, PLLs before the switch. SRAM1 to SRAM3 get their clocks last, so
// nothing up to here may use them.
void stm32_clock_init(void) {
    const stm32_clock_settings &c = board_clock_settings;
    supply_and_scale(c);
    backup_domain(c);
    oscillators(c);
    plls(c);
    buses_and_switch(c);
    memories_and_interconnect();
}
