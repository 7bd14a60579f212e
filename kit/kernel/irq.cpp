// SPDX-License-Identifier: Apache-2.0
#include "kit/kernel/irq.h"

#include "hw/core_regs.h"
#include "hw/mmio.h"
#include "kit/port/port.h"

namespace {

void (*handlers[KIT_IRQ_LINES])(void);

} // namespace

void kit_irq_enable(unsigned line, uint8_t priority, void (*handler)(void)) {
    if (line >= KIT_IRQ_LINES || !handler) port_fatal("kit_irq_enable: no such line or handler");
    handlers[line] = handler;
    // IPR holds four lines a word, one byte each.
    uint32_t ipr = NVIC_IPR0 + (line & ~3u);
    unsigned shift = 8 * (line & 3);
    mmio_write32(ipr, (mmio_read32(ipr) & ~(0xFFu << shift)) | uint32_t(priority) << shift);
    uint32_t word = 4 * (line / 32), bit = 1u << (line % 32);
    mmio_write32(NVIC_ICPR0 + word, bit);
    mmio_write32(NVIC_ISER0 + word, bit);
}

void kit_irq_dispatch(unsigned line) {
    if (line >= KIT_IRQ_LINES || !handlers[line]) port_fatal("interrupt without a handler");
    handlers[line]();
}
