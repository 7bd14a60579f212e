// SPDX-License-Identifier: Apache-2.0
// Board bring-up: the GPIO defaults, the clock settings, the tightly coupled memories and
// one MPU region before RAM initialisation; the HAL, the kernel, the RNG, the reset cause
// and the USB strings after it.
#include "board/memory_map.h"
#include "board/usbcfg.h"
#include "board/watchdog.h"
#include "hw/core_regs.h"
#include "hw/mmio.h"
#include "hw/stm32h743.h"
#include "kit/kernel/ch.h"
#include "kit/drivers/hal.h"
#include "kit/drivers/startup.h"

namespace {

constexpr uint32_t GPIO_ALL_PORTS = 0x7FF; // A to K, one enable and reset bit each
constexpr uint32_t GPIO_PORT_STRIDE = GPIOB_BASE - GPIOA_BASE;
// All of SRAM4: normal memory, not cacheable, not shareable, full access, executable.
constexpr uint32_t SRAM4_REGION = 5, SRAM4_ATTRIBUTES = 0x0308001F;
static_assert(2u << ((SRAM4_ATTRIBUTES >> 1) & 0x1F) == SRAM4_SIZE, "RASR's SIZE field: 2^(SIZE + 1) bytes");

struct gpio_port_config {
    uint32_t moder, otyper, ospeedr, pupdr, odr, afrl, afrh;
};

// Every pin at high speed with its latch at 1; unlisted pins are floating inputs. UART7 on
// PE7/PE8, UART5 on PC12/PD2, USART3 on PD8/PD9, USB on PA11/PA12, the indicators on
// PD10/PD11 (open drain, dark).
const gpio_port_config gpio_default_config[11] = {
    {0x2A800000, 0x00000200, 0xAAAAAAAA, 0x24000000, 0x0000FFFF, 0x00000000, 0x000AA000}, // A
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // B
    {0x56100000, 0x00000000, 0xAAAAAAAA, 0x55000000, 0x0000FFFF, 0x00000000, 0x00080000}, // C
    {0x005A0120, 0x00000C00, 0xAAAAAAAA, 0x00050110, 0x0000FFFF, 0x00000800, 0x00000077}, // D
    {0x00028010, 0x00000000, 0xAAAAAAAA, 0x00014000, 0x0000FFFF, 0x70000000, 0x00000007}, // E
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // F
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // G
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // H
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // I
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // J
    {0x00000000, 0x00000000, 0xAAAAAAAA, 0x00000000, 0x0000FFFF, 0x00000000, 0x00000000}, // K
};

// The mode last: each pin has its level, pull and function before it becomes an output.
void gpio_init(uint32_t port, const gpio_port_config *config) {
    mmio_write32(port + GPIO_OTYPER, config->otyper);
    mmio_write32(port + GPIO_OSPEEDR, config->ospeedr);
    mmio_write32(port + GPIO_PUPDR, config->pupdr);
    mmio_write32(port + GPIO_ODR, config->odr);
    mmio_write32(port + GPIO_AFRL, config->afrl);
    mmio_write32(port + GPIO_AFRH, config->afrh);
    mmio_write32(port + GPIO_MODER, config->moder);
}

void gpio_ports() {
    mmio_set32(RCC_AHB4RSTR, GPIO_ALL_PORTS);
    mmio_clear32(RCC_AHB4RSTR, GPIO_ALL_PORTS);
    (void)mmio_read32(RCC_AHB4RSTR);
    mmio_set32(RCC_AHB4ENR, GPIO_ALL_PORTS);
    mmio_set32(RCC_AHB4LPENR, GPIO_ALL_PORTS);
    (void)mmio_read32(RCC_AHB4LPENR);
    for (uint32_t i = 0; i < 11; i++) gpio_init(GPIOA_BASE + i * GPIO_PORT_STRIDE, &gpio_default_config[i]);
}

void random_number_generator() {
    mmio_set32(RCC_AHB2ENR, RCC_AHB2ENR_RNGEN);
    mmio_clear32(RCC_AHB2LPENR, RCC_AHB2ENR_RNGEN);
    (void)mmio_read32(RCC_AHB2LPENR);
    mmio_set32(RNG_CR, RNG_CR_IE);
    mmio_set32(RNG_CR, RNG_CR_RNGEN);
}

} // namespace

const stm32_clock_settings board_clock_settings = {
    /* pwr_cr3 */ 0x01000002, // LDO on, USB supply-level detector on
    /* pwr_cr2 */ 0x00000001, // backup regulator on
    /* pwr_cr1 */ 0xF000C000,
    /* pwr_d3cr */ 0x0000C000,  // voltage scale 1
    /* rtc_source */ 0,         // no RTC clock
    /* rcc_csr */ 0,            // LSI off
    /* pllckselr */ 0x00402022, // HSE 16 MHz; DIVM1 2, DIVM2 2, DIVM3 4
    /* pllcfgr */ 0x01BF0BDD,
    /* pll1divr */ 0x01090263, // 800 MHz VCO: P 400, Q 80, R 400 MHz
    /* pll1fracr */ 0,
    /* pll2divr */ 0x0205044A, // 600 MHz VCO: P 200, Q 100, R 200 MHz
    /* pll2fracr */ 0,
    /* pll3divr */ 0x08050E47, // 288 MHz VCO: Q 48, R 32 MHz
    /* pll3fracr */ 0,
    /* cfgr */ 0x08908800,
    /* d1cfgr */ 0x00000048, // CPU 400 MHz, AXI and AHB 200 MHz, APB3 100 MHz
    /* d2cfgr */ 0x00000440, // APB1 and APB2 100 MHz
    /* d3cfgr */ 0x00000040, // APB4 100 MHz
    /* d1ccipr */ 0x20000020,
    /* d2ccip1r */ 0x10010000,
    /* d2ccip2r */ 0x00E01009, // UARTs from PLL2 Q, USB from PLL3 Q, RNG from HSI48
    /* d3ccipr */ 0x10010100,
    /* flash_acr */ 0x00000032, // 2 wait states, programming delay 3
    /* hse_hz */ 16000000,
};

extern "C" void __early_init(void) {
    gpio_ports();
    stm32_clock_init();
    mmio_set32(SCB_ITCMCR, SCB_TCMCR_EN);
    mmio_set32(SCB_DTCMCR, SCB_TCMCR_EN);
    // The region takes effect once the application enables the MPU; it is not enabled here.
    mmio_write32(MPU_RNR, SRAM4_REGION);
    mmio_write32(MPU_RBAR, SRAM4_BASE);
    mmio_write32(MPU_RASR, SRAM4_ATTRIBUTES);
}

extern "C" void __late_init(void) {
    halInit();
    chSysInit();
    random_number_generator();
    stm32_watchdog_save_reason();
    setup_usb_strings();
}

void boardInit(void) {}
