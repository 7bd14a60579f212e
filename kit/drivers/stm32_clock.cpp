// SPDX-License-Identifier: Apache-2.0
// Clock tree bring-up on the STM32H743, driven by the board's settings.
#include "hw/mmio.h"
#include "hw/stm32h743.h"
#include "kit/drivers/hal.h"

namespace {

constexpr uint32_t RCC_CFGR_SW_PLL1 = 3u << RCC_CFGR_SW_SHIFT;
constexpr uint32_t RCC_CFGR_SWS_PLL1 = 3u << RCC_CFGR_SWS_SHIFT;
constexpr uint32_t RCC_AHB2ENR_SRAMEN = RCC_AHB2ENR_SRAM1EN | RCC_AHB2ENR_SRAM2EN | RCC_AHB2ENR_SRAM3EN;
// The AXI interconnect's target 7: read-issuing override on.
constexpr uint32_t AXI_READ_ISS_OVERRIDE = 1;

void supply_and_scale(const stm32_clock_settings &c) {
    mmio_write32(PWR_CR3, c.pwr_cr3);
    mmio_wait_set(PWR_CSR1, PWR_CSR1_ACTVOSRDY);
    mmio_write32(PWR_CR2, c.pwr_cr2);
    if (c.pwr_cr2 & PWR_CR2_BREN) mmio_wait_set(PWR_CR2, PWR_CR2_BRRDY);
    mmio_write32(PWR_CR1, c.pwr_cr1);
    mmio_set32(PWR_CR1, PWR_CR1_DBP); // backup-domain access, left open
    mmio_write32(PWR_D3CR, c.pwr_d3cr);
    mmio_wait_set(PWR_D3CR, PWR_D3CR_VOSRDY);
}

// A backup domain whose RTC clock source is not the board's is reset; that clears the RTC
// backup registers too. Needs backup-domain write access, opened above.
void backup_domain(const stm32_clock_settings &c) {
    if ((mmio_read32(RCC_BDCR) & RCC_BDCR_RTCSEL_MASK) != c.rtc_source) {
        mmio_write32(RCC_BDCR, RCC_BDCR_VSWRST);
        mmio_write32(RCC_BDCR, 0);
    }
}

void oscillators(const stm32_clock_settings &c) {
    mmio_set32(RCC_CR, RCC_CR_HSION);
    mmio_wait_set(RCC_CR, RCC_CR_HSIRDY);
    mmio_set32(RCC_CR, RCC_CR_HSI48ON);
    mmio_wait_set(RCC_CR, RCC_CR_HSI48RDY);
    mmio_clear32(RCC_CR, RCC_CR_HSEBYP);
    mmio_set32(RCC_CR, RCC_CR_HSEON);
    mmio_wait_set(RCC_CR, RCC_CR_HSERDY);
    mmio_clear32(RCC_CR, RCC_CR_CSION);
    mmio_write32(RCC_CSR, c.rcc_csr);
}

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
    mmio_wait_set(RCC_CR, RCC_CR_PLL1RDY | RCC_CR_PLL2RDY | RCC_CR_PLL3RDY);
}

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
    while (mmio_read32(FLASH_ACR) != c.flash_acr) {
    }
    mmio_write32(RCC_CFGR, c.cfgr);
    mmio_write32(RCC_CFGR, c.cfgr | RCC_CFGR_SW_PLL1);
    while ((mmio_read32(RCC_CFGR) & RCC_CFGR_SWS_MASK) != RCC_CFGR_SWS_PLL1) {
    }
}

void memories_and_interconnect() {
    mmio_set32(RCC_APB4ENR, RCC_APB4ENR_SYSCFGEN);
    mmio_set32(RCC_APB4LPENR, RCC_APB4ENR_SYSCFGEN);
    (void)mmio_read32(RCC_APB4LPENR);
    mmio_set32(RCC_AHB2ENR, RCC_AHB2ENR_SRAMEN);
    mmio_set32(RCC_AHB2LPENR, RCC_AHB2ENR_SRAMEN);
    (void)mmio_read32(RCC_AHB2LPENR);
    mmio_write32(AXI_TARG7_FN_MOD, AXI_READ_ISS_OVERRIDE);
}

uint32_t field(uint32_t v, unsigned lo, unsigned width) { return v >> lo & ((1u << width) - 1); }

constexpr uint32_t hsi_hz = 64000000, csi_hz = 4000000, lse_hz = 32768;

// Output P, Q or R (0, 1, 2) of PLL n (1 to 3), 0 when the settings leave it off.
uint32_t pll_hz(const stm32_clock_settings &c, unsigned n, unsigned out) {
    if (!(c.pllcfgr >> (16 + 3 * (n - 1) + out) & 1)) return 0;
    uint32_t in;
    switch (field(c.pllckselr, 0, 2)) {
    case 0: in = hsi_hz; break;
    case 1: in = csi_hz; break;
    case 2: in = c.hse_hz; break;
    default: return 0;
    }
    const uint32_t divr[] = {c.pll1divr, c.pll2divr, c.pll3divr};
    uint32_t divm = field(c.pllckselr, 4 + 8 * (n - 1), 6);
    if (divm == 0) return 0;
    static const uint8_t lo[] = {9, 16, 24}; // DIVP, DIVQ, DIVR
    // Fractional parts are not used by any board: integer N only. In 32 bits, which every
    // VCO the PLL can run at fits (it stops below 1 GHz); one that would not is no clock.
    uint32_t ref = in / divm, mult = field(divr[n - 1], 0, 9) + 1;
    if (ref > UINT32_MAX / mult) return 0;
    return ref * mult / (field(divr[n - 1], lo[out], 7) + 1);
}

// D1CPRE and HPRE: 8 to 15 divide by 2, 4, 8, 16, 64, 128, 256, 512.
uint32_t ahb_divider(uint32_t code) { return code < 8 ? 1u : code < 12 ? 2u << (code - 8) : 4u << (code - 8); }
// D2PPRE1 and its kin: 4 to 7 divide by 2, 4, 8, 16.
uint32_t apb_divider(uint32_t code) { return code < 4 ? 1u : 1u << (code - 3); }

// AHB after the switch to PLL1 P: D1CPRE, then HPRE.
uint32_t hclk_hz(const stm32_clock_settings &c) {
    return pll_hz(c, 1, 0) / ahb_divider(field(c.d1cfgr, 8, 4)) / ahb_divider(field(c.d1cfgr, 0, 4));
}

// APB1: after D2PPRE1.
uint32_t pclk1_hz(const stm32_clock_settings &c) { return hclk_hz(c) / apb_divider(field(c.d2cfgr, 4, 3)); }

} // namespace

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

uint32_t stm32_apb1_timer_hz(void) {
    const stm32_clock_settings &c = board_clock_settings;
    uint32_t div = apb_divider(field(c.d2cfgr, 4, 3)), timpre = c.cfgr >> 15 & 1;
    // Twice APB1 (TIMPRE: four times) once its prescaler divides, never above AHB.
    uint32_t t = pclk1_hz(c) * (div == 1 ? 1 : timpre ? 4 : 2), hclk = hclk_hz(c);
    return t < hclk ? t : hclk;
}

void stm32_clock_init(void) {
    const stm32_clock_settings &c = board_clock_settings;
    supply_and_scale(c);
    backup_domain(c);
    oscillators(c);
    plls(c);
    buses_and_switch(c);
    memories_and_interconnect();
}
