// SPDX-License-Identifier: Apache-2.0
// The kit's HAL: drivers reached through streams, under the kit's names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kit/kernel/ch.h"
#include "kit/kernel/channel.h"
#include "kit/kernel/queue.h"

// ---- UART serial driver ----------------------------------------------------------------

#define SERIAL_BUFFERS_SIZE 512

typedef void (*uart_idle_cb_t)(void *arg);

// Six fields, in this order. Zero control words mean 8N1 without flow control.
struct SerialConfig {
    uint32_t speed;
    uint32_t cr1;
    uint32_t cr2;
    uint32_t cr3;
    uart_idle_cb_t idle_cb;
    void *idle_arg;
};

enum sdstate_t : uint8_t { SD_UNINIT = 0, SD_STOP = 1, SD_READY = 2 };

struct SerialDriver : BaseChannel {
    sdstate_t state;
    uint32_t usart;          // register base
    uint32_t rcc_enable_bit; // in RCC_APB1LENR
    kit_queue iq, oq;
    uint8_t ib[SERIAL_BUFFERS_SIZE];
    uint8_t ob[SERIAL_BUFFERS_SIZE];
    uint32_t overruns; // bytes lost on a full input queue
};

extern SerialDriver SD3, SD5, SD7;

// Starts the UART, or applies a new configuration to a running one. A configuration whose
// baud rate the UART cannot produce from its kernel clock (a divisor of 16 to 65535) is
// refused: the driver keeps running as it was (or stays stopped).
void sdStart(SerialDriver *sdp, const SerialConfig *config);

// ---- Clock tree ------------------------------------------------------------------------

// The board's clock settings, as register values; stm32_clock_init applies them.
struct stm32_clock_settings {
    uint32_t pwr_cr3, pwr_cr2, pwr_cr1, pwr_d3cr;
    uint32_t rtc_source; // RCC_BDCR RTCSEL (bits 9:8); 0 = no clock
    uint32_t rcc_csr;    // LSI
    uint32_t pllckselr, pllcfgr;
    uint32_t pll1divr, pll1fracr, pll2divr, pll2fracr, pll3divr, pll3fracr;
    uint32_t cfgr; // without the clock switch, which comes last
    uint32_t d1cfgr, d2cfgr, d3cfgr;
    uint32_t d1ccipr, d2ccip1r, d2ccip2r, d3ccipr;
    uint32_t flash_acr;
    uint32_t hse_hz; // the board's crystal
};
extern const stm32_clock_settings board_clock_settings;

// The UARTs' kernel clock in Hz, as the board's settings derive it (0: no clock).
uint32_t stm32_usart_kernel_hz(void);
// The APB1 timers' clock (TIM5's among them) in Hz, as the board's settings derive it.
uint32_t stm32_apb1_timer_hz(void);

// Applies the board's clock settings: supply and voltage scale, backup-domain access (left
// open), the oscillators and PLLs, the dividers and kernel clocks, the flash wait states,
// then the switch of the system clock to PLL1.
void stm32_clock_init(void);

// ---- Caches ----------------------------------------------------------------------------

// Writes the set/way operand of every line of the level-1 data cache, the last set and way
// first, to the maintenance register `op` (SCB_DCISW, SCB_DCCISW). CSSELR must select the
// data cache.
void kit_dcache_each_line(uint32_t op);

// ---- HAL start -------------------------------------------------------------------------

void halInit(void);
// The board's hook, called by halInit once the drivers are initialised.
void boardInit(void);
