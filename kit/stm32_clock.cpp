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

void wait_set(uint32_t addr, uint32_t bits) {
    while ((mmio_read32(addr) & bits) != bits) {
    }
}

void supply_and_scale(const stm32_clock_settings &c) {
    mmio_write32(PWR_CR3, c.pwr_cr3);
    wait_set(PWR_CSR1, PWR_CSR1_ACTVOSRDY);
    mmio_write32(PWR_CR2, c.pwr_cr2);
    if (c.pwr_cr2 & PWR_CR2_BREN) wait_set(PWR_CR2, PWR_CR2_BRRDY);
    mmio_write32(PWR_CR1, c.pwr_cr1);
    mmio_set32(PWR_CR1, PWR_CR1_DBP); // backup-domain access, left open
    mmio_write32(PWR_D3CR, c.pwr_d3cr);
    wait_set(PWR_D3CR, PWR_D3CR_VOSRDY);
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
    wait_set(RCC_CR, RCC_CR_HSIRDY);
    mmio_set32(RCC_CR, RCC_CR_HSI48ON);
    wait_set(RCC_CR, RCC_CR_HSI48RDY);
    mmio_clear32(RCC_CR, RCC_CR_HSEBYP);
    mmio_set32(RCC_CR, RCC_CR_HSEON);
    wait_set(RCC_CR, RCC_CR_HSERDY);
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
    wait_set(RCC_CR, RCC_CR_PLL1RDY | RCC_CR_PLL2RDY | RCC_CR_PLL3RDY);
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

} // namespace

void stm32_clock_init(void) {
    const stm32_clock_settings &c = board_clock_settings;
    supply_and_scale(c);
    backup_domain(c);
    oscillators(c);
    plls(c);
    buses_and_switch(c);
    memories_and_interconnect();
}
