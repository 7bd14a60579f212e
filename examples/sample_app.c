// SPDX-License-Identifier: Apache-2.0
/* A tiny application for the board: it says so on UART7, then blinks indicator 1 (PD10, lit
 * when driven low) and listens on UART7 for the uploader's request to go back to the
 * bootloader (h7boot-upload --reboot), which app/h7boot_app.h recognises and carries out.
 *
 * It starts as the bootloader leaves the core: interrupts masked, caches off, vector
 * table already at 0x08020000. Nothing here needs interrupts, so they stay masked. The
 * clock tree, the GPIO ports and the UART pins' alternate functions are as the bootloader
 * set them, but the hand-off stops the UART clocks: UART7's is turned on again here. */
#include <stdint.h>

#include "app/h7boot_app.h"

#define REG(addr) (*(volatile uint32_t *)(addr))

#define SCB_VTOR REG(0xE000ED08u)
#define RCC_AHB4ENR REG(0x58024400u + 0xE0u)
#define GPIOD_MODER REG(0x58020C00u + 0x00u)
#define GPIOD_OTYPER REG(0x58020C00u + 0x04u)
#define GPIOD_ODR REG(0x58020C00u + 0x14u)
#define RCC_APB1LENR REG(0x58024400u + 0xE8u)
#define RCC_APB1LENR_UART7EN (1u << 30)
#define UART7_CR1 REG(0x40007800u + 0x00u)
#define UART7_BRR REG(0x40007800u + 0x0Cu)
#define UART7_ISR REG(0x40007800u + 0x1Cu)
#define UART7_ICR REG(0x40007800u + 0x20u)
#define UART7_RDR REG(0x40007800u + 0x24u)
#define UART7_TDR REG(0x40007800u + 0x28u)
#define USART_CR1_UE (1u << 0)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_ISR_ORE (1u << 3)
#define USART_ISR_RXNE (1u << 5)
#define USART_ICR_ORECF (1u << 3)
#define USART_ISR_TC (1u << 6)
#define USART_ISR_TXE (1u << 7)

/* Which application this is: a test builds a second one to upload over the first. */
#ifndef SAMPLE_APP_NAME
#define SAMPLE_APP_NAME "h7boot sample application"
#endif

/* The UARTs' kernel clock as the bootloader's clock tree leaves it: PLL2 Q, 100 MHz. */
#define UART_KERNEL_HZ 100000000u
#define BAUD 115200u

#define LED_PIN 10u

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _stack_top;

/* Changed at run time, so the image carries a .data section (loaded from flash into
 * DTCM) as well as .bss. */
static volatile uint32_t blink_delay = 2000000u;
static volatile uint32_t blinks;

static struct h7boot_request_recogniser request;

/* Waits about n turns of the loop, listening on UART7 meanwhile. */
static void delay(uint32_t n) {
    while (n--) {
        uint32_t isr = UART7_ISR;
        if (isr & USART_ISR_ORE) UART7_ICR = USART_ICR_ORECF; /* a byte lost: an uploader sends the request again */
        if ((isr & USART_ISR_RXNE) && h7boot_request_feed(&request, (uint8_t)UART7_RDR)) h7boot_reboot_to_bootloader();
    }
}

static void say(const char *text) {
    RCC_APB1LENR |= RCC_APB1LENR_UART7EN;
    (void)RCC_APB1LENR;
    UART7_BRR = (UART_KERNEL_HZ + BAUD / 2) / BAUD;
    UART7_CR1 = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE;
    for (; *text; ++text) {
        while (!(UART7_ISR & USART_ISR_TXE)) {
        }
        UART7_TDR = (uint8_t)*text;
    }
    while (!(UART7_ISR & USART_ISR_TC)) {
    }
}

int main(void) {
    say(SAMPLE_APP_NAME "\r\n");
    RCC_AHB4ENR |= 1u << 3; /* GPIOD clock */
    (void)RCC_AHB4ENR;
    GPIOD_OTYPER |= 1u << LED_PIN; /* open drain, as the board wires the indicator */
    GPIOD_MODER = (GPIOD_MODER & ~(3u << (2 * LED_PIN))) | (1u << (2 * LED_PIN));
    for (;;) {
        GPIOD_ODR ^= 1u << LED_PIN;
        ++blinks;
        delay(blink_delay);
    }
}

void reset_handler(void) {
    for (uint32_t *s = &_sidata, *d = &_sdata; d < &_edata;) *d++ = *s++;
    for (uint32_t *d = &_sbss; d < &_ebss;) *d++ = 0;
    SCB_VTOR = 0x08020000u;
    main();
    for (;;) {
    }
}

static void fault_handler(void) {
    for (;;) {
    }
}

/* The Armv7-M system vectors. Entries 7 to 10 are reserved and hold 0, so that none of
 * the first eight words reads as erased flash. */
__attribute__((section(".vectors"), used)) static const void *const vectors[16] = {
    &_stack_top,
    (const void *)reset_handler,
    (const void *)fault_handler, /* NMI */
    (const void *)fault_handler, /* HardFault */
    (const void *)fault_handler, /* MemManage */
    (const void *)fault_handler, /* BusFault */
    (const void *)fault_handler, /* UsageFault */
    0,
    0,
    0,
    0,
    (const void *)fault_handler, /* SVCall */
    (const void *)fault_handler, /* DebugMonitor */
    0,
    (const void *)fault_handler, /* PendSV */
    (const void *)fault_handler, /* SysTick */
};
