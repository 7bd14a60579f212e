// SPDX-License-Identifier: Apache-2.0
// UART serial driver: interrupt-driven input and output queues over the chip's USART.
#include "hw/mmio.h"
#include "hw/stm32h743.h"
#include "kit/drivers/hal.h"
#include "kit/kernel/irq.h"
#include "kit/kernel/queue.h"
#include "kit/kernel/stream.h"

namespace {

void serve(SerialDriver *sdp) {
    uint32_t base = sdp->usart;
    kit_traffic &t = sdp->traffic;
    chSysLockFromISR();
    uint32_t isr = mmio_read32(base + USART_ISR);
    uint32_t cr1 = mmio_read32(base + USART_CR1);
    // The end of the output before a byte that came with it: a peer that waits for what it
    // answers sends only once that has left.
    if ((cr1 & USART_CR1_TCIE) && (isr & USART_ISR_TC) && kq_empty(&sdp->oq)) {
        cr1 &= ~USART_CR1_TCIE;
        mmio_write32(base + USART_CR1, cr1);
        kit_traffic_sentI(&t, t.written - t.sent);
    }
    if (isr & USART_ISR_RXNE) {
        uint8_t b = uint8_t(mmio_read32(base + USART_RDR));
        if (kq_put(&sdp->iq, b)) ++t.received;
        else ++sdp->overruns;
    }
    if (isr & USART_ISR_ORE) mmio_write32(base + USART_ICR, USART_ICR_ORECF);
    if ((cr1 & USART_CR1_TXEIE) && (isr & USART_ISR_TXE)) {
        if (kq_empty(&sdp->oq)) // the last byte is on the wire: wait for its end
            mmio_write32(base + USART_CR1, (cr1 & ~USART_CR1_TXEIE) | USART_CR1_TCIE);
        else mmio_write32(base + USART_TDR, kq_get(&sdp->oq));
    }
    chSysUnlockFromISR();
}

void usart3_isr() { serve(&SD3); }
void uart5_isr() { serve(&SD5); }
void uart7_isr() { serve(&SD7); }

bool has_input(void *p) { return !kq_empty(&static_cast<SerialDriver *>(p)->iq); }
bool has_room(void *p) { return !kq_full(&static_cast<SerialDriver *>(p)->oq); }

size_t sd_readt(void *ip, uint8_t *bp, size_t n, sysinterval_t time) {
    auto *sdp = static_cast<SerialDriver *>(ip);
    size_t got = 0;
    systime_t start = chVTGetSystemTimeX();
    for (;;) {
        chSysLock();
        size_t before = got;
        while (got < n && !kq_empty(&sdp->iq)) bp[got++] = kq_get(&sdp->iq);
        sdp->traffic.taken += uint32_t(got - before);
        chSysUnlock();
        if (got == n || time == TIME_IMMEDIATE || sdp->state != SD_READY) return got;
        sysinterval_t left = kit_time_left(start, time);
        if (left == 0) return got;
        kit_wait(left, has_input, sdp);
    }
}

size_t sd_writet(void *ip, const uint8_t *bp, size_t n, sysinterval_t time) {
    auto *sdp = static_cast<SerialDriver *>(ip);
    if (sdp->state != SD_READY) return 0;
    size_t done = 0;
    while (done < n) {
        chSysLock();
        size_t before = done;
        while (done < n && kq_put(&sdp->oq, bp[done])) ++done;
        sdp->traffic.written += uint32_t(done - before);
        mmio_set32(sdp->usart + USART_CR1, USART_CR1_TXEIE);
        chSysUnlock();
        if (done < n && !kit_wait(time, has_room, sdp)) return done;
    }
    return done;
}

// The UARTs on the chip: register base, interrupt line, clock enable in RCC_APB1LENR.
struct uart_hw {
    SerialDriver *sdp;
    uint32_t base;
    unsigned irq;
    uint32_t enable_bit;
    void (*isr)();
};
const uart_hw uarts[] = {
    {&SD3, USART3_BASE, 39, RCC_APB1LENR_USART3EN, usart3_isr},
    {&SD5, UART5_BASE, 53, RCC_APB1LENR_UART5EN, uart5_isr},
    {&SD7, UART7_BASE, 82, RCC_APB1LENR_UART7EN, uart7_isr},
};

} // namespace

// Zero until sd_init_all: the objects and their queues stay out of the image's data.
SerialDriver SD3, SD5, SD7;

void sd_init_all(void) {
    for (const uart_hw &u : uarts) {
        SerialDriver *sdp = u.sdp;
        sdp->vmt = &kit_stream_vmt<sd_writet, sd_readt>;
        sdp->usart = u.base;
        sdp->rcc_enable_bit = u.enable_bit;
        kq_init(&sdp->iq, sdp->ib, SERIAL_BUFFERS_SIZE);
        kq_init(&sdp->oq, sdp->ob, SERIAL_BUFFERS_SIZE);
        sdp->state = SD_STOP;
        sdp->overruns = 0;
        kit_irq_enable(u.irq, KIT_SERIAL_PRIORITY, u.isr);
    }
}

void sdStart(SerialDriver *sdp, const SerialConfig *config) {
    // The divisor must lie in 16..65535: refuse rather than run at a wrong rate.
    uint64_t clock = stm32_usart_kernel_hz(), speed = config->speed;
    if (speed == 0 || speed * 16 > clock || speed * 0xFFFF < clock) return;
    // A 32-bit division, which the core has (no kernel clock comes near 2^32 Hz): the 64-bit
    // one is a large library routine.
    uint32_t brr = (uint32_t(clock) + uint32_t(speed) / 2) / uint32_t(speed);
    uint32_t base = sdp->usart;
    if (sdp->state != SD_READY) {
        mmio_set32(RCC_APB1LENR, sdp->rcc_enable_bit);
        (void)mmio_read32(RCC_APB1LENR);
    }
    mmio_write32(base + USART_CR1, 0);
    mmio_write32(base + USART_BRR, brr);
    mmio_write32(base + USART_CR2, config->cr2);
    mmio_write32(base + USART_CR3, config->cr3);
    mmio_write32(base + USART_CR1, config->cr1 | USART_CR1_UE | USART_CR1_TE | USART_CR1_RE | USART_CR1_RXNEIE);
    sdp->state = SD_READY;
    chSysLock();
    if (!kq_empty(&sdp->oq)) mmio_set32(base + USART_CR1, USART_CR1_TXEIE);
    if (sdp->traffic.sent != sdp->traffic.written) mmio_set32(base + USART_CR1, USART_CR1_TCIE);
    chSysUnlock();
}
