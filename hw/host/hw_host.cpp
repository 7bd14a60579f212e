// The firmware's register accesses and core operations on the simulated chip.
#include <cstdio>
#include <cstdlib>

#include "hw/cortex.h"
#include "hw/mmio.h"
#include "sim/chip.h"

using sim::Chip;

uint32_t mmio_read32(uint32_t addr) { return Chip::current().bus.read(addr, 4); }
void mmio_write32(uint32_t addr, uint32_t value) { Chip::current().bus.write(addr, value, 4); }
uint8_t mmio_read8(uint32_t addr) { return uint8_t(Chip::current().bus.read(addr, 1)); }

void cortex_dsb() { Chip::current().bus.op("dsb"); }
void cortex_isb() { Chip::current().bus.op("isb"); }

void cortex_disable_irq() {
    Chip &c = Chip::current();
    c.bus.op("cpsid i");
    if (!c.core.primask) c.irq.mask();
    c.core.primask = 1;
}

void cortex_enable_irq() {
    Chip &c = Chip::current();
    c.bus.op("cpsie i");
    bool was = c.core.primask;
    c.core.primask = 0;
    if (was) c.irq.unmask();
}

uint32_t cortex_get_primask() { return Chip::current().core.primask; }

void cortex_set_basepri(uint32_t v) {
    Chip &c = Chip::current();
    c.bus.op("msr basepri", v);
    c.core.basepri = v & 0xFF;
}

uint32_t cortex_get_basepri() { return Chip::current().core.basepri; }

void cortex_set_msp(uint32_t v) {
    Chip &c = Chip::current();
    c.bus.op("msr msp", v);
    c.core.msp = v;
}

void cortex_set_psp(uint32_t v) {
    Chip &c = Chip::current();
    c.bus.op("msr psp", v);
    c.core.psp = v;
}

uint32_t cortex_get_control() { return Chip::current().core.control; }

void cortex_set_control(uint32_t v) {
    Chip &c = Chip::current();
    c.bus.op("msr control", v);
    c.core.control = v & 7;
}

void cortex_enter(uint32_t sp, uint32_t entry) {
    Chip &c = Chip::current();
    c.bus.op("mov sp", sp);
    (c.core.control & 2 ? c.core.psp : c.core.msp) = sp;
    c.bus.op("msr msp", sp);
    c.core.msp = sp;
    c.bus.op("bx", entry);
    sim::Handoff h = c.handoff_record(entry);
    c.core.handoff = h;
    if (c.core.on_handoff) c.core.on_handoff(h); // ends the firmware's run; does not return
    std::fprintf(stderr, "handoff entry=0x%08X sp=0x%08X (nobody ends the run)\n", entry, h.msp);
    std::abort();
}
