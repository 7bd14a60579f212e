// SPDX-License-Identifier: Apache-2.0
// The firmware's register accesses and core operations on the simulated chip: they go to the
// host master, which runs the firmware there.
#include "hw/cortex.h"
#include "hw/mmio.h"
#include "sim/master/host_cpu.h"

namespace cpu = sim::host_cpu;

uint32_t mmio_read32(uint32_t addr) { return cpu::read(addr, 4); }
void mmio_write32(uint32_t addr, uint32_t value) { cpu::write(addr, value, 4); }
uint8_t mmio_read8(uint32_t addr) { return uint8_t(cpu::read(addr, 1)); }

void cortex_dsb() { cpu::barrier("dsb"); }
void cortex_isb() { cpu::barrier("isb"); }
void cortex_disable_irq() { cpu::set_primask(true); }
void cortex_enable_irq() { cpu::set_primask(false); }
uint32_t cortex_get_primask() { return cpu::core().primask; }
void cortex_set_basepri(uint32_t v) { cpu::set_basepri(v); }
uint32_t cortex_get_basepri() { return cpu::core().basepri; }
uint32_t cortex_get_ipsr() { return cpu::core().ipsr; }
void cortex_set_msp(uint32_t v) { cpu::set_msp(v); }
void cortex_set_psp(uint32_t v) { cpu::set_psp(v); }
uint32_t cortex_get_control() { return cpu::core().control; }
void cortex_set_control(uint32_t v) { cpu::set_control(v); }
void cortex_enter(uint32_t sp, uint32_t entry) { cpu::branch_out(sp, entry); }
